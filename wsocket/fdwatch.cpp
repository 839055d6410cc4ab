#include "fdwatch.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fdwatch_detail {

// The epoll instance of one thread and the watches registered in it. It exists
// while the thread has watches, and Qt's loop watches its one descriptor.
class TEpollSet
{
public:
    static TEpollSet *get(bool create);

    void attach(TFdWatch *watch);
    void detach(TFdWatch *watch);
    void changed(TFdWatch *watch) { touch(slotOf(watch->descriptor())); }
    void closed(int fd);
    // The last TFdWatch::Deferred has ended: the kernel hears of what changed meanwhile.
    void flush();

private:
    // One per descriptor: epoll takes a descriptor once, with both directions.
    // The generation travels in each event, so an event taken before its slot
    // was freed or reused (by a handler earlier in the same batch) is dropped.
    struct Slot {
        int fd = -1;
        TFdWatch *read = nullptr;
        TFdWatch *write = nullptr;
        TFdWatch *error = nullptr;
        quint32 generation = 0;
        quint32 inKernel = 0;   // the events epoll has for it; 0: not registered
        bool deferred = false;  // changed under a TFdWatch::Deferred, listed in m_deferred
        bool closed = false;    // its descriptor was closed meanwhile: the kernel has forgotten it
    };
    static TFdWatch *&place(Slot &slot, TFdWatch::Type type)
    {
        return type == TFdWatch::Read ? slot.read : type == TFdWatch::Write ? slot.write : slot.error;
    }

    TEpollSet();
    ~TEpollSet();
    int slotOf(int fd) const { return fd >= 0 && size_t(fd) < m_slotOfFd.size() ? m_slotOfFd[size_t(fd)] : -1; }
    void sync(int index);
    void touch(int index);
    void release(int index);
    void dispatch();
    void dropIfUnused(bool fromDispatch = false);

    int m_epoll;
    QSocketNotifier *m_notifier = nullptr;
    std::vector<Slot> m_slots;
    std::vector<int> m_freeSlots;
    std::vector<int> m_slotOfFd;
    int m_watches = 0;
    int m_dispatching = 0;
    std::vector<int> m_deferred;   // slots changed under a TFdWatch::Deferred
};

static thread_local TEpollSet *t_set = nullptr;
// The TFdWatch::Deferred alive on this thread.
static thread_local int t_deferring = 0;

TEpollSet *TEpollSet::get(bool create)
{
    if (!t_set && create)
        t_set = new TEpollSet;
    return t_set;
}

TEpollSet::TEpollSet() : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0)
        qFatal("epoll_create1 failed: %s", strerror(errno));
    m_notifier = new QSocketNotifier(qintptr(m_epoll), QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { dispatch(); });
}

TEpollSet::~TEpollSet()
{
    delete m_notifier;
    ::close(m_epoll);
}

void TEpollSet::attach(TFdWatch *watch)
{
    const int fd = watch->descriptor();
    if (fd < 0)
        return;
    ++m_watches;
    int index = slotOf(fd);
    if (index < 0) {
        if (m_freeSlots.empty()) {
            index = int(m_slots.size());
            m_slots.emplace_back();
        } else {
            index = m_freeSlots.back();
            m_freeSlots.pop_back();
        }
        if (size_t(fd) >= m_slotOfFd.size())
            m_slotOfFd.resize(size_t(fd) + 1 + m_slotOfFd.size() / 2, -1);
        m_slotOfFd[size_t(fd)] = index;
        m_slots[size_t(index)].fd = fd;
    }
    Slot &slot = m_slots[size_t(index)];
    // The number was closed and handed out again before the kernel was told
    // of the old one: the kernel knows nothing of this descriptor, and events
    // of the old one must not reach its watches.
    if (slot.closed) {
        slot.closed = false;
        slot.inKernel = 0;
        ++slot.generation;
    }
    TFdWatch *&taken = place(slot, watch->type());
    // A newer watch on the same descriptor and kind takes over, as the
    // descriptor number was closed and handed out again. The close made the
    // kernel forget the old one, so what it was told then says nothing of
    // the new one: it is told afresh.
    if (taken) {
        ++slot.generation;
        slot.inKernel = 0;
    }
    taken = watch;
    touch(index);
}

void TEpollSet::detach(TFdWatch *watch)
{
    if (watch->descriptor() < 0)
        return;
    --m_watches;
    // A watch taken over may outlive the slot of its number.
    const int index = slotOf(watch->descriptor());
    if (index < 0) {
        dropIfUnused();
        return;
    }
    Slot &slot = m_slots[size_t(index)];
    if (place(slot, watch->type()) == watch)
        place(slot, watch->type()) = nullptr;
    // Under a deferral the slot stays until its end: a watch may come back
    // for the same descriptor, or the descriptor be closed, in the same step.
    if (slot.read || slot.write || slot.error || t_deferring > 0)
        touch(index);
    else
        release(index);
    dropIfUnused();
}

// A slot without watches is given up; the kernel forgets its descriptor.
void TEpollSet::release(int index)
{
    Slot &slot = m_slots[size_t(index)];
    if (slot.inKernel && !slot.closed)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, slot.fd, nullptr);   // EBADF if already closed: fine
    m_slotOfFd[size_t(slot.fd)] = -1;
    slot.fd = -1;
    slot.inKernel = 0;
    slot.closed = false;
    ++slot.generation;
    m_freeSlots.push_back(index);
}

void TEpollSet::touch(int index)
{
    if (index < 0)
        return;
    if (t_deferring == 0) {
        sync(index);
        return;
    }
    Slot &slot = m_slots[size_t(index)];
    if (!std::exchange(slot.deferred, true))
        m_deferred.push_back(index);
}

void TEpollSet::closed(int fd)
{
    const int index = slotOf(fd);
    if (index < 0 || t_deferring == 0)
        return;
    Slot &slot = m_slots[size_t(index)];
    if (slot.read || slot.write || slot.error)
        return;
    slot.closed = true;
    touch(index);
}

void TEpollSet::flush()
{
    const std::vector<int> changed = std::exchange(m_deferred, {});
    for (const int index : changed) {
        Slot &slot = m_slots[size_t(index)];
        slot.deferred = false;
        if (slot.fd < 0)
            continue;
        if (slot.read || slot.write || slot.error)
            sync(index);
        else
            release(index);
    }
    dropIfUnused();
}

void TEpollSet::sync(int index)
{
    if (index < 0)
        return;
    Slot &slot = m_slots[size_t(index)];
    quint32 wanted = 0;
    if (slot.read && slot.read->isEnabled())
        wanted |= EPOLLIN;
    if (slot.write && slot.write->isEnabled())
        wanted |= EPOLLOUT;
    // epoll reports hang-ups and errors whatever the mask, and a socket whose
    // peer has ended stays hung up: watched for errors alone, a descriptor is
    // edge-triggered, so each error is reported once and a hang-up does not
    // make every pass busy.
    if (wanted == 0 && slot.error && slot.error->isEnabled())
        wanted = EPOLLET;
    if (wanted == slot.inKernel)
        return;
    // Nothing wanted means out of the set, for the same reason.
    if (wanted == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, slot.fd, nullptr);
        slot.inKernel = 0;
        return;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = (quint64(slot.generation) << 32) | quint32(index);
    // The kernel forgets a descriptor when it is closed, and a number closed
    // and reused may still be known to it: either way, try the other call.
    int op = slot.inKernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll, op, slot.fd, &ev) < 0) {
        if (errno == ENOENT || errno == EEXIST) {
            op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            if (::epoll_ctl(m_epoll, op, slot.fd, &ev) < 0) {
                slot.inKernel = 0;
                return;
            }
        } else {
            // Not a descriptor epoll can watch (closed already): nothing will come.
            slot.inKernel = 0;
            return;
        }
    }
    slot.inKernel = wanted;
}

void TEpollSet::dispatch()
{
    epoll_event events[TFdWatch::kBatch];
    const int n = ::epoll_wait(m_epoll, events, TFdWatch::kBatch, 0);
    ++m_dispatching;
    for (int i = 0; i < n; ++i) {
        const quint32 index = quint32(events[i].data.u64);
        const quint32 generation = quint32(events[i].data.u64 >> 32);
        const quint32 ready = events[i].events;
        auto current = [&]() -> Slot * {
            if (index >= m_slots.size() || m_slots[index].generation != generation)
                return nullptr;
            return &m_slots[index];
        };
        // Hang-ups and errors go to both directions, as the loop's own
        // notifiers do: whichever is watched finds out by its next call.
        if (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            Slot *slot = current();
            if (slot && slot->read && slot->read->isEnabled())
                slot->read->fire();
        }
        if (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
            Slot *slot = current();
            if (slot && slot->write && slot->write->isEnabled())
                slot->write->fire();
        }
        if (ready & EPOLLERR) {
            Slot *slot = current();
            if (slot && slot->error && slot->error->isEnabled())
                slot->error->fire();
        }
    }
    --m_dispatching;
    dropIfUnused(true);
}

void TEpollSet::dropIfUnused(bool fromDispatch)
{
    if (m_watches > 0 || m_dispatching > 0 || t_deferring > 0)
        return;
    // From the notifier's own signal it can only be let go of, not deleted.
    if (fromDispatch) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    t_set = nullptr;
    delete this;
}

} // namespace fdwatch_detail

using fdwatch_detail::TEpollSet;
using fdwatch_detail::t_deferring;

TFdWatch::TFdWatch(int fd, Type type, Handler onReady) : m_fd(fd), m_type(type), m_onReady(std::move(onReady))
{
    TEpollSet::get(true)->attach(this);
}

TFdWatch::~TFdWatch()
{
    if (TEpollSet *set = TEpollSet::get(false))
        set->detach(this);
}

TFdWatch::Deferred::Deferred()
{
    ++t_deferring;
}

TFdWatch::Deferred::~Deferred()
{
    if (--t_deferring == 0) {
        if (TEpollSet *set = TEpollSet::get(false))
            set->flush();
    }
}

void TFdWatch::closed(int fd)
{
    if (TEpollSet *set = TEpollSet::get(false))
        set->closed(fd);
}

void TFdWatch::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    if (TEpollSet *set = TEpollSet::get(false))
        set->changed(this);
}
