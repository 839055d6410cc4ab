#pragma once
// On a chatty connection most of a round trip's time goes into putting the
// event loop to sleep and waking it again when the next message arrives. When
// the data of the last few exchanges came back within a few tens of
// microseconds of the loop going idle, the loop keeps looking at its
// descriptors without sleeping for about twice that long, and sleeps only if
// nothing came.
// A watch that comes up empty halves the next one, and a late message turns
// watching off until a quick exchange is seen again, so a quiet connection
// costs nothing and a slow one no more than a few short watches. A watch
// yields the processor at each pass of the loop; when that hands it to other
// work for a whole time slice, the processor is busy, and watching rests for a
// while.

#include <QtGlobal>

#include <limits>

// When to watch, from what the last idle periods looked like. Times in nanoseconds.
class TPollAheadPolicy
{
public:
    static constexpr qint64 kLongestWatch = 50'000;
    static constexpr qint64 kShortestWatch = 5'000;
    // A look at the descriptors that took this long lost the processor for a
    // time slice of other work; shorter stalls happen on any machine.
    static constexpr qint64 kBusyStall = 1'000'000;
    static constexpr qint64 kRestWhenBusy = 1'000'000'000;

    // How long to watch before the next sleep; 0 for not at all.
    qint64 window() const { return m_window; }
    // Data came `gap` after the loop went idle, whether or not a watch caught it.
    void dataAfter(qint64 gap, qint64 now);
    // A watch of window() ended with nothing to read.
    void watchedInVain();
    // A watch found the processor taken by other work.
    void processorBusy(qint64 now);

private:
    qint64 m_window = 0;
    qint64 m_restUntil = std::numeric_limits<qint64>::min();
};

// The per-thread watch that the socket layer feeds. It only keeps the loop
// from sleeping (with a due timer): whatever comes is found by the loop's own
// look at its descriptors and handled through its notifiers as usual.
namespace pollahead {

// Bytes were read; arms the watch of this thread on first use.
void noteData();
// On by default; off, this thread's loop sleeps as soon as it is idle.
void setEnabled(bool on);

// Call before the application object exists. Picks Qt's own event loop over
// GLib's, which costs a few microseconds more for each message relayed (twice
// per round trip). QT_NO_GLIB set beforehand wins; set it empty to keep GLib's.
void preferLeanEventLoop();

// What this thread's watch has done so far.
struct Stats
{
    quint64 idles = 0;     // times the loop was about to sleep
    quint64 quick = 0;     // data that came soon enough after one of those to be worth a watch
    quint64 watches = 0;   // watches started
    quint64 caught = 0;    // of those, ended by data read
    quint64 vain = 0;      // of those, ended with nothing read
    quint64 busy = 0;      // of those, cut short by other work on the processor
};
Stats stats();
// How long this thread's next watch would last, in nanoseconds; 0 for none.
qint64 nextWatch();
// Whether this thread's loop is being kept from sleeping right now.
bool keepingAwake();

} // namespace pollahead
