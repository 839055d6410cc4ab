#pragma once
// Host name lookups on a few threads of the resolver's own, made once and kept
// until the process ends. A thread with an event loop needs a descriptor for
// its wake-up pipe, and without one the process is aborted; these threads
// have no event loop, so a lookup made out of descriptors simply fails.
// Called from the thread that runs the socket layer's event loop only.

#include <QString>
#include <QStringList>

#include <functional>

class TResolver
{
public:
    enum class Outcome { Found, NotFound, Failed };
    struct Result {
        Outcome outcome = Outcome::Failed;
        // Numeric texts: IPv4 addresses first, then IPv6 ones with their zone,
        // each family in the resolver's order, without repeats.
        QStringList addresses;
    };
    using Handler = std::function<void(const Result &)>;

    // Starts the threads now, so that none is made later; lookups start them otherwise.
    static void Start();
    // Looks host up; the handler runs from the event loop, never inside this
    // call. A name found less than a minute ago is answered from memory, as
    // clients often open many connections to one name at once. Returns an id
    // for Cancel(), never 0.
    static quint64 Lookup(const QString &host, Handler handler);
    // The handler of a lookup not yet answered will not run.
    static void Cancel(quint64 id);
};
