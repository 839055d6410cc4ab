#include "resolver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Lookups under way at once; more wait their turn. A lookup the system's
// resolver cannot answer takes seconds, so a few are kept apart from each other.
constexpr int kThreads = 8;
constexpr qint64 kFoundForMs = 60'000;
constexpr qsizetype kFoundAtMost = 256;

struct Job {
    quint64 id = 0;
    QString host;      // as the caller gave it
    QByteArray name;   // as the system's resolver is asked for it
};

// What the threads and the event loop's side share.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    // Where answers are posted; null once it is gone with the application.
    QObject *receiver = nullptr;
};

class Receiver : public QObject
{
public:
    Receiver(std::shared_ptr<Shared> shared, QObject *parent) : QObject(parent), m_shared(std::move(shared))
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->receiver = this;
    }
    ~Receiver() override
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->receiver = nullptr;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

struct Found {
    QStringList addresses;
    QDeadlineTimer until;
};

// The event loop's side; touched from that thread only.
struct State {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    QPointer<Receiver> receiver;
    bool started = false;
    bool threadless = false;   // no thread could be made: every lookup fails
    quint64 lastId = 0;
    QHash<quint64, TResolver::Handler> pending;
    QHash<QString, Found> found;
};

State &state()
{
    static State s;
    return s;
}

TResolver::Result resolve(const QByteArray &name)
{
    TResolver::Result result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &list);
    if (rc == EAI_BADFLAGS) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(name.constData(), nullptr, &hints, &list);
    }
    if (rc != 0) {
        result.outcome = rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_NODATA ? TResolver::Outcome::NotFound
                                                                                : TResolver::Outcome::Failed;
        return result;
    }
    QStringList v4, v6;
    for (const addrinfo *a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
            if (!v4.contains(QLatin1String(text)))
                v4 << QString::fromLatin1(text);
        } else if (a->ai_family == AF_INET6
                   && ::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            if (!v6.contains(QLatin1String(text)))
                v6 << QString::fromLatin1(text);
        }
    }
    ::freeaddrinfo(list);
    result.addresses = v4 + v6;
    result.outcome = result.addresses.isEmpty() ? TResolver::Outcome::NotFound : TResolver::Outcome::Found;
    return result;
}

// fresh: the result comes from the system's resolver, not from memory.
void answer(quint64 id, const QString &host, const TResolver::Result &result, bool fresh)
{
    State &s = state();
    if (fresh && result.outcome == TResolver::Outcome::Found) {
        if (s.found.size() >= kFoundAtMost)
            s.found.clear();
        s.found.insert(host, Found{result.addresses, QDeadlineTimer(kFoundForMs)});
    }
    const TResolver::Handler handler = s.pending.take(id);
    if (handler)
        handler(result);
}

// Posts to the event loop; false when there is no loop left to post to.
template <class F> bool post(Shared &shared, F &&call)
{
    const std::lock_guard lock(shared.mutex);
    if (!shared.receiver)
        return false;
    QMetaObject::invokeMethod(shared.receiver, std::forward<F>(call), Qt::QueuedConnection);
    return true;
}

void work(std::shared_ptr<Shared> shared)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return !shared->jobs.empty(); });
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        const TResolver::Result result = resolve(job.name);
        post(*shared, [id = job.id, host = std::move(job.host), result] { answer(id, host, result, true); });
    }
}

Receiver *receiver()
{
    State &s = state();
    if (!s.receiver)
        s.receiver = new Receiver(s.shared, QCoreApplication::instance());
    return s.receiver;
}

} // namespace

void TResolver::Start()
{
    State &s = state();
    receiver();
    if (s.started)
        return;
    s.started = true;
    int made = 0;
    for (int i = 0; i < kThreads; ++i) {
        try {
            std::thread(work, s.shared).detach();
            ++made;
        } catch (const std::system_error &) {
            break;   // the system allows no more threads; those made will do
        }
    }
    s.threadless = made == 0;
}

quint64 TResolver::Lookup(const QString &host, Handler handler)
{
    Start();
    State &s = state();
    const quint64 id = ++s.lastId;
    s.pending.insert(id, std::move(handler));
    Result known;
    const auto cached = s.found.constFind(host);
    if (cached != s.found.cend() && !cached->until.hasExpired()) {
        known.outcome = Outcome::Found;
        known.addresses = cached->addresses;
    }
    // International names are looked up in their ASCII form; a name that has
    // none is not a host name. Blanks typed around it are not part of it.
    const QByteArray ace = QUrl::toAce(host.trimmed());
    if (ace.isEmpty())
        known.outcome = Outcome::NotFound;
    else if (known.outcome != Outcome::Found && !s.threadless) {
        {
            const std::lock_guard lock(s.shared->mutex);
            s.shared->jobs.push_back(Job{id, host, ace});
        }
        s.shared->wake.notify_one();
        return id;
    }
    post(*s.shared, [id, host, known] { answer(id, host, known, false); });
    return id;
}

void TResolver::Cancel(quint64 id)
{
    State &s = state();
    if (!s.pending.remove(id))
        return;
    const std::lock_guard lock(s.shared->mutex);
    for (auto it = s.shared->jobs.begin(); it != s.shared->jobs.end(); ++it) {
        if (it->id == id) {
            s.shared->jobs.erase(it);
            break;
        }
    }
}
