#pragma once
// What the log window needs from its owner to act on a conversation: send
// bytes into a live connection, hold a side's chunks for the user to edit,
// forward or drop, send an entry's bytes again, and replay a connection. The
// window knows entries and pairs by number only; its owner knows the sockets.

#include <QByteArray>
#include <QString>

#include <functional>

// One chunk held back from a side, as the intercept bar shows it: the oldest
// of any pair is shown.
struct THeldChunk
{
    quint64 id = 0;            // the owner's, for Forward and Drop
    quint32 pair = 0;
    bool fromRemote = false;   // the side it came from
    QString connection;        // "Connection 3: 127.0.0.1:51234 ↔ host:port"
    QByteArray bytes;
};

struct TConversationHooks
{
    // The connection a command acts on: the pair given (the caret's entry's;
    // 0 for none), or with none the single live pair. 0 when there is none;
    // `text` names it ("Connection 3: 127.0.0.1:51234 ↔ host:port") or says why not.
    std::function<quint32(quint32 caretPair, QString *text)> resolvePair;
    // Sends bytes on a live pair towards one side and logs them "Sent To Local"
    // or "Sent To Remote". Empty on success; else why nothing was sent (the
    // pair has ended, that side's sending has ended).
    std::function<QString(quint32 pair, bool toRemote, const QByteArray &bytes)> send;
    // "Intercept From Local" / "Intercept From Remote" was checked or unchecked.
    std::function<void(bool fromRemote, bool on)> interceptChanged;
    // The intercept bar's answers about the chunk it shows.
    std::function<void(quint64 id, const QByteArray &bytes)> forwardHeld;
    std::function<void(quint64 id)> dropHeld;
    std::function<void()> forwardAllHeld;
    // "Replay Connection": empty when the replay has started, else why not.
    std::function<QString(quint32 pair)> replay;
};
