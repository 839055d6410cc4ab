#include "bytetext.h"
#include "dialogs.h"
#include "randombytes.h"
#include "findbar.h"
#include "interceptbar.h"
#include "sendbar.h"
#include "uLog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

struct Sent {
    quint32 pair;
    bool toRemote;
    QByteArray bytes;
    friend bool operator==(const Sent &, const Sent &) = default;
};

std::ostream &operator<<(std::ostream &out, const Sent &s)
{
    return out << "pair " << s.pair << (s.toRemote ? " to remote " : " to local ") << s.bytes.toHex().constData();
}

TLogPair logPair(quint32 number)
{
    return {number, {u"127.0.0.1"_s, quint16(50000 + number)}, {u"127.0.0.1"_s, 8080}};
}

QString connectionText(quint32 pair)
{
    return u"Connection %1: 127.0.0.1:%2 \u2194 127.0.0.1:8080"_s.arg(pair).arg(50000 + pair);
}

// The owner's side, as the main window would be: it records what it is asked
// and answers as the test says.
struct FakeOwner {
    quint32 livePair = 1;          // the single live pair, for a caret on no pair
    QString sendRefusal;           // what send answers
    QString replayRefusal;
    QList<Sent> sent;
    QList<std::pair<bool, bool>> intercepts;
    QList<std::pair<quint64, QByteArray>> forwarded;
    QList<quint64> dropped;
    int forwardAlls = 0;
    QList<quint32> replayed;

    void install(TLog &log)
    {
        log.Conversation.resolvePair = [this](quint32 caretPair, QString *text) {
            const quint32 pair = caretPair ? caretPair : livePair;
            *text = pair ? connectionText(pair) : u"No connection is open"_s;
            return pair;
        };
        log.Conversation.send = [this](quint32 pair, bool toRemote, const QByteArray &bytes) {
            if (sendRefusal.isEmpty())
                sent.append({pair, toRemote, bytes});
            return sendRefusal;
        };
        log.Conversation.interceptChanged = [this](bool fromRemote, bool on) { intercepts.append({fromRemote, on}); };
        log.Conversation.forwardHeld = [this](quint64 id, const QByteArray &bytes) { forwarded.append({id, bytes}); };
        log.Conversation.dropHeld = [this](quint64 id) { dropped.append(id); };
        log.Conversation.forwardAllHeld = [this] { ++forwardAlls; };
        log.Conversation.replay = [this](quint32 pair) {
            if (replayRefusal.isEmpty())
                replayed.append(pair);
            return replayRefusal;
        };
    }
};

void openMenu(TLog &log)
{
    log.PopupMenu->popup(log.mapToGlobal(QPoint(10, 10)));
    log.PopupMenu->hide();
}

// The text of the message box now shown, which is then closed; empty for none.
QString takeMessageBox()
{
    QMessageBox *box = dialogs::shownMessageBox();
    if (!box)
        return {};
    const QString text = box->text();
    box->button(QMessageBox::Ok)->click();
    (void)QTest::qWaitFor([] { return dialogs::shownMessageBox() == nullptr; }, 10000);
    return text;
}

class ConversationBars : public ::testing::Test
{
protected:
    void SetUp() override
    {
        owner.install(log);
        log.show();
        log.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&log, 10000));
        sendBar = log.SendBar;
        interceptBar = log.InterceptBar;
    }

    // An entry of a pair; its index in the log.
    qint64 add(quint32 pair, TLogEvent event, const QString &caption, const QByteArray &data)
    {
        log.EntryPair = logPair(pair);
        log.EntryEvent = event;
        log.EntryCaption = caption;
        log.AddEntry(data);
        return log.LogWnd->store().entryCount() - 1;
    }

    void caretAt(qint64 entry)
    {
        log.LogWnd->setCaretCharPosition(log.LogWnd->store().entryStart(entry) + 1);
    }

    FakeOwner owner;
    TLog log;
    TSendBar *sendBar = nullptr;
    TInterceptBar *interceptBar = nullptr;
};

THeldChunk heldChunk(quint64 id, const QByteArray &bytes, bool fromRemote = false)
{
    return {id, 2, fromRemote, connectionText(2), bytes};
}

} // namespace

// --- The send bar ------------------------------------------------------------

// The bar says where it will send before anything is typed, and says it again
// when the caret goes to another pair's entry.
TEST_F(ConversationBars, SendBarNamesTheConnectionOfTheCaret)
{
    const qint64 first = add(3, TLogEvent::FromClient, u"From Local"_s, "GET /"_ba);
    const qint64 second = add(4, TLogEvent::FromDestination, u"From Remote"_s, "200 OK"_ba);
    EXPECT_FALSE(sendBar->isOpen());
    caretAt(first);
    log.Send1Click();
    ASSERT_TRUE(sendBar->isOpen());
    EXPECT_EQ(QApplication::focusWidget(), sendBar->BytesEdit);
    EXPECT_EQ(sendBar->BytesEdit->accessibleName(), u"Bytes to send"_s);
    EXPECT_EQ(sendBar->Connection->text(), connectionText(3));
    EXPECT_EQ(sendBar->pair(), 3u);

    caretAt(second);
    EXPECT_EQ(sendBar->Connection->text(), connectionText(4));
    sendBar->BytesEdit->setText(u"x"_s);
    sendBar->ToLocalBtn->click();
    EXPECT_EQ(owner.sent, (QList<Sent>{{4, false, "x"_ba}}));

    // Nothing open: the bar says so and sends nothing.
    owner.livePair = 0;
    log.Clear1Click();
    sendBar->closeBar();
    log.Send1Click();
    EXPECT_EQ(sendBar->Connection->text(), u"No connection is open"_s);
    sendBar->BytesEdit->setText(u"x"_s);
    sendBar->ToRemoteBtn->click();
    EXPECT_EQ(owner.sent.size(), 1);
    EXPECT_EQ(sendBar->Message->text(), u"No connection is open"_s);
}

// Following new entries, the caret is on the newest, and so the bar names its
// pair: at once after a pause, by the end of the frame for an entry within one.
TEST_F(ConversationBars, SendBarFollowsTheCaretToTheNewestEntry)
{
    ASSERT_TRUE(log.Refresh1->isChecked());
    add(3, TLogEvent::FromClient, u"From Local"_s, "GET /"_ba);
    log.Send1Click();
    EXPECT_EQ(sendBar->Connection->text(), connectionText(3));
    for (quint32 pair : {4u, 5u, 6u}) {
        add(pair, TLogEvent::FromClient, u"From Local"_s, "GET /"_ba);
        EXPECT_TRUE(QTest::qWaitFor([&] { return sendBar->pair() == pair; }, 10000)) << pair;
        EXPECT_EQ(sendBar->Connection->text(), connectionText(pair));
    }
    // Entries of two pairs within one frame: the bar ends on the second's.
    add(7, TLogEvent::FromClient, u"From Local"_s, "GET /"_ba);
    add(8, TLogEvent::FromDestination, u"From Remote"_s, "200 OK"_ba);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sendBar->pair() == 8u; }, 10000));
    EXPECT_EQ(sendBar->Connection->text(), connectionText(8));
}

// What is typed is read as escapes, or as hex with the box checked; what does
// not read is named in the bar and nothing goes.
TEST_F(ConversationBars, SendBarSendsTheBytesTheLineSays)
{
    const QByteArray mib = QByteArray(1 << 20, 'A') + "\r\n";
    const struct {
        const char *name;
        QString text;
        bool hex;
        bool toRemote;
        std::optional<QByteArray> bytes;   // none: refused
        QString messageHas;
    } cases[] = {
        {"escapes", u"GET / HTTP/1.0\\r\\n\\r\\n"_s, false, true, "GET / HTTP/1.0\r\n\r\n"_ba, {}},
        {"bytes of any value", u"\\x00\\xff\\t\\\\"_s, false, false, "\x00\xff\t\\"_ba, {}},
        {"characters as UTF-8", u"\u20ac"_s, false, true, "\xe2\x82\xac"_ba, {}},
        {"hex", u"47 45 54 0d 0a"_s, true, true, "GET\r\n"_ba, {}},
        {"a MiB pasted", EscapeBytes(mib), false, true, mib, {}},
        {"an unknown escape", u"GET\\q"_s, false, true, std::nullopt, u"\\q at column 4 is not an escape"_s},
        {"a short \\x", u"\\x4"_s, false, true, std::nullopt, u"\\x at column 1"_s},
        {"escapes read as hex", u"\\r\\n"_s, true, true, std::nullopt, u"\\ at column 1 is not a hex digit"_s},
        {"an odd hex digit", u"47 4"_s, true, false, std::nullopt, u"column 4 has no second digit"_s},
        {"nothing", u""_s, false, true, std::nullopt, u"Nothing to send"_s},
    };
    add(1, TLogEvent::Opened, u"Connection Opened"_s, {});
    log.Send1Click();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        owner.sent.clear();
        sendBar->Hex->setChecked(c.hex);
        sendBar->BytesEdit->setText(c.text);
        (c.toRemote ? sendBar->ToRemoteBtn : sendBar->ToLocalBtn)->click();
        if (c.bytes) {
            EXPECT_EQ(owner.sent, (QList<Sent>{{1, c.toRemote, *c.bytes}}));
            EXPECT_TRUE(sendBar->BytesEdit->text().isEmpty());
            EXPECT_TRUE(sendBar->Message->isHidden());
        } else {
            EXPECT_TRUE(owner.sent.isEmpty());
            EXPECT_EQ(sendBar->BytesEdit->text(), c.text);   // kept to be put right
            EXPECT_TRUE(sendBar->Message->isVisible());
            EXPECT_TRUE(sendBar->Message->text().contains(c.messageHas)) << sendBar->Message->text().toStdString();
        }
    }
}

// The owner's refusal is the user's to read; the line stays for another try.
TEST_F(ConversationBars, SendBarShowsWhyTheOwnerSentNothing)
{
    add(1, TLogEvent::Closed, u"Connection Closed"_s, {});
    log.Send1Click();
    owner.sendRefusal = u"Connection 1 has ended"_s;
    sendBar->BytesEdit->setText(u"hello"_s);
    sendBar->ToRemoteBtn->click();
    EXPECT_EQ(sendBar->Message->text(), u"Connection 1 has ended"_s);
    EXPECT_TRUE(sendBar->Message->isVisible());
    EXPECT_EQ(sendBar->BytesEdit->text(), u"hello"_s);
    EXPECT_TRUE(owner.sent.isEmpty());
    // Typing again takes the stale message away.
    QTest::keyClick(sendBar->BytesEdit, Qt::Key_Exclam);
    EXPECT_TRUE(sendBar->Message->isHidden());
}

// Enter goes to the remote until the user has sent to the local; Esc closes
// the bar and gives the view back the focus, even with the find bar open too.
TEST_F(ConversationBars, SendBarKeysSendToTheSideLastUsedAndClose)
{
    add(1, TLogEvent::Opened, u"Connection Opened"_s, {});
    log.ShowFindBar();
    log.Send1Click();
    ASSERT_EQ(QApplication::focusWidget(), sendBar->BytesEdit);
    const auto typeAndEnter = [&](const QString &text) {
        QTest::keyClicks(sendBar->BytesEdit, text);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    };
    typeAndEnter(u"one"_s);
    sendBar->BytesEdit->setText(u"two"_s);
    sendBar->ToLocalBtn->click();
    sendBar->BytesEdit->setFocus();
    typeAndEnter(u"three"_s);
    EXPECT_EQ(owner.sent, (QList<Sent>{{1, true, "one"_ba}, {1, false, "two"_ba}, {1, false, "three"_ba}}));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(sendBar->isOpen());
    EXPECT_TRUE(log.FindBar->isOpen());   // Esc was the send bar's alone
    EXPECT_EQ(QApplication::focusWidget(), log.LogWnd);
}

// --- The intercept bar -------------------------------------------------------

// The bar shows the chunk it is given; unchanged it forwards the same bytes,
// edited it forwards the edit.
TEST_F(ConversationBars, InterceptBarForwardsTheChunkOrItsEdit)
{
    const QByteArray bytes = "GET / HTTP/1.1\r\nHost: a\r\n\r\n\x00\xff\\"_ba;
    const THeldChunk chunk = heldChunk(7, bytes, true);
    log.ShowHeld(&chunk);
    ASSERT_TRUE(interceptBar->isVisible());
    EXPECT_TRUE(interceptBar->Heading->text().contains(connectionText(2))) << interceptBar->Heading->text().toStdString();
    EXPECT_TRUE(interceptBar->Heading->text().contains(u"From Remote"_s));
    EXPECT_TRUE(interceptBar->Heading->text().contains(u"%1 bytes"_s.arg(bytes.size())));
    EXPECT_EQ(interceptBar->BytesEdit->accessibleName(), u"Held bytes"_s);
    EXPECT_TRUE(interceptBar->BytesEdit->toPlainText().startsWith(u"GET / HTTP/1.1\\r\\n"_s));

    interceptBar->ForwardBtn->click();
    ASSERT_EQ(owner.forwarded.size(), 1);
    EXPECT_EQ(owner.forwarded.at(0).first, 7u);
    EXPECT_EQ(owner.forwarded.at(0).second, bytes);

    // The user puts a header in after the first line, as typing does.
    const THeldChunk local = heldChunk(8, "GET / HTTP/1.1\r\n\r\n"_ba);
    log.ShowHeld(&local);
    EXPECT_TRUE(interceptBar->Heading->text().contains(u"From Local"_s));
    QTextCursor cursor = interceptBar->BytesEdit->textCursor();
    cursor.setPosition(int(u"GET / HTTP/1.1\\r\\n\n"_s.size()));
    interceptBar->BytesEdit->setTextCursor(cursor);
    QTest::keyClicks(interceptBar->BytesEdit, u"X-Tried: 1\\r\\n"_s);
    interceptBar->ForwardBtn->click();
    ASSERT_EQ(owner.forwarded.size(), 2);
    EXPECT_EQ(owner.forwarded.at(1).first, 8u);
    EXPECT_EQ(owner.forwarded.at(1).second, "GET / HTTP/1.1\r\nX-Tried: 1\r\n\r\n"_ba);
}

// A bar shown takes the height it needs, however tall the window; the log
// view keeps the rest.
TEST_F(ConversationBars, TheBarsTakeTheirOwnHeightAndTheViewTheRest)
{
    log.resize(800, 900);
    const THeldChunk chunk = heldChunk(3, "PING\r\n"_ba);
    log.ShowHeld(&chunk);
    sendBar->open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(interceptBar->isVisible() && sendBar->isVisible());
    EXPECT_LE(interceptBar->height(), interceptBar->sizeHint().height());
    EXPECT_LE(sendBar->height(), sendBar->sizeHint().height());
    EXPECT_GE(log.LogWnd->height(), log.height() - interceptBar->height() - sendBar->height() - 2 * log.layout()->spacing());
}

// A MiB held goes into the edit slice by slice, the window answering in
// between: until it is all there nothing reads the edit; then it forwards the
// very bytes held, as text and, switched over, as hex; an edit in it is kept.
TEST_F(ConversationBars, InterceptBarFillsALargeChunkBySlicesAndForwardsItWhole)
{
    QByteArray bytes = randomBytes(1 << 20, 21);
    bytes.replace(1000, 12, "\xe2\x82\xac\r\n\r\n"_ba);   // a character and line ends amid the noise
    const THeldChunk chunk = heldChunk(9, bytes);
    log.ShowHeld(&chunk);
    ASSERT_TRUE(interceptBar->filling());
    EXPECT_TRUE(interceptBar->BytesEdit->isReadOnly());
    EXPECT_FALSE(interceptBar->ForwardBtn->isEnabled());
    interceptBar->forward();
    EXPECT_TRUE(owner.forwarded.isEmpty());
    int turns = 0;
    while (interceptBar->filling() && turns < 10000) {
        QCoreApplication::processEvents();
        ++turns;
    }
    ASSERT_FALSE(interceptBar->filling());
    EXPECT_GT(turns, 8);   // in slices, not at once
    EXPECT_FALSE(interceptBar->BytesEdit->isReadOnly());
    interceptBar->ForwardBtn->click();
    ASSERT_EQ(owner.forwarded.size(), 1);
    {
        const QByteArray &got = owner.forwarded.at(0).second;
        qsizetype i = 0;
        while (i < got.size() && i < bytes.size() && got[i] == bytes[i])
            ++i;
        EXPECT_TRUE(got == bytes) << got.size() << " " << bytes.size() << " first difference at " << i << ": "
                                  << bytes.mid(i, 6).toHex().toStdString() << " vs " << got.mid(i, 6).toHex().toStdString();
    }

    interceptBar->Hex->setChecked(true);
    for (turns = 0; interceptBar->filling() && turns < 10000; ++turns)
        QCoreApplication::processEvents();
    ASSERT_FALSE(interceptBar->filling());
    QTextCursor cursor = interceptBar->BytesEdit->textCursor();
    cursor.movePosition(QTextCursor::Start);
    interceptBar->BytesEdit->setTextCursor(cursor);
    QTest::keyClicks(interceptBar->BytesEdit, u"41 "_s);
    interceptBar->ForwardBtn->click();
    ASSERT_EQ(owner.forwarded.size(), 2);
    EXPECT_TRUE(owner.forwarded.at(1).second == "A" + bytes);
}

// Hex shows the same bytes as digit pairs; the edit goes over as it stands,
// both ways; an edit that does not read stays in its form and forwards nothing.
TEST_F(ConversationBars, InterceptBarSwitchesFormsAndRefusesWhatDoesNotRead)
{
    const THeldChunk chunk = heldChunk(9, "AB\r\n"_ba);
    log.ShowHeld(&chunk);
    interceptBar->Hex->setChecked(true);
    EXPECT_EQ(interceptBar->BytesEdit->toPlainText(), u"41 42 0D 0A"_s);
    interceptBar->BytesEdit->setPlainText(u"41 43 0D 0A"_s);
    interceptBar->Hex->setChecked(false);
    EXPECT_EQ(interceptBar->BytesEdit->toPlainText(), u"AC\\r\\n\n"_s);
    interceptBar->ForwardBtn->click();
    ASSERT_EQ(owner.forwarded.size(), 1);
    EXPECT_EQ(owner.forwarded.at(0).second, "AC\r\n"_ba);

    const struct {
        const char *name;
        bool hex;
        QString edit;
        QString errorHas;
    } bad[] = {
        {"an unknown escape", false, u"AC\\q"_s, u"\\q at column 3 is not an escape"_s},
        {"a lone backslash", false, u"AC\\"_s, u"lone \\ at column 3"_s},
        {"a letter in hex", true, u"41 4Z"_s, u"Z at column 5 is not a hex digit"_s},
        {"half a byte", true, u"41\n4"_s, u"line 2, column 1 has no second digit"_s},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        interceptBar->BytesEdit->clear();   // reads in either form, so the switch goes
        interceptBar->Hex->setChecked(c.hex);
        ASSERT_EQ(interceptBar->Hex->isChecked(), c.hex);
        interceptBar->BytesEdit->setPlainText(c.edit);
        interceptBar->ForwardBtn->click();
        EXPECT_EQ(owner.forwarded.size(), 1);
        EXPECT_TRUE(interceptBar->Message->isVisible());
        EXPECT_TRUE(interceptBar->Message->text().contains(c.errorHas)) << interceptBar->Message->text().toStdString();
        interceptBar->Hex->setChecked(!c.hex);
        EXPECT_EQ(interceptBar->Hex->isChecked(), c.hex);   // the switch is refused too
        EXPECT_EQ(interceptBar->BytesEdit->toPlainText(), c.edit);
        EXPECT_TRUE(interceptBar->Message->text().contains(c.errorHas));
    }
}

// Drop and Forward All are the owner's; null hides the bar; the bar comes
// back with the window, the edit kept.
TEST_F(ConversationBars, InterceptBarDropsForwardsAllHidesAndComesBack)
{
    const THeldChunk chunk = heldChunk(11, "hello"_ba);
    log.ShowHeld(&chunk);
    interceptBar->DropBtn->click();
    interceptBar->ForwardAllBtn->click();
    EXPECT_EQ(owner.dropped, QList<quint64>{11});
    EXPECT_EQ(owner.forwardAlls, 1);
    EXPECT_TRUE(owner.forwarded.isEmpty());

    interceptBar->BytesEdit->setPlainText(u"hello again"_s);
    log.close();
    EXPECT_FALSE(log.isVisible());
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log, 10000));
    EXPECT_TRUE(interceptBar->isVisible());
    // Told again of the same chunk, as an owner does when the window opens.
    log.ShowHeld(&chunk);
    EXPECT_EQ(interceptBar->BytesEdit->toPlainText(), u"hello again"_s);

    log.ShowHeld(nullptr);
    EXPECT_FALSE(interceptBar->isVisible());
    EXPECT_FALSE(interceptBar->chunk());
    interceptBar->ForwardBtn->click();
    EXPECT_TRUE(owner.forwarded.isEmpty());
}

// --- The menu items ----------------------------------------------------------

// An entry goes again to the side it went to: what the client said to the
// remote, what the destination said to the local; an entry of no bytes is refused.
TEST_F(ConversationBars, SendAgainSendsToTheSideTheEntryWentTo)
{
    const struct {
        TLogEvent event;
        const char *caption;
        QByteArray data;
        std::optional<bool> toRemote;   // none: refused
    } cases[] = {
        {TLogEvent::FromClient, "From Local", "from the client"_ba, true},
        {TLogEvent::EditedFromClient, "From Local (edited)", "edited from the client"_ba, true},
        {TLogEvent::SentToDestination, "Sent To Remote", "typed for the remote"_ba, true},
        {TLogEvent::FromDestination, "From Remote", "from the destination"_ba, false},
        {TLogEvent::EditedFromDestination, "From Remote (edited)", "edited from the destination"_ba, false},
        {TLogEvent::SentToClient, "Sent To Local", "typed for the local"_ba, false},
        {TLogEvent::Opened, "Connection Opened", {}, std::nullopt},
        {TLogEvent::HeldFromClient, "Held From Local", "held"_ba, std::nullopt},
        {TLogEvent::DroppedFromDestination, "Dropped From Remote", "dropped"_ba, std::nullopt},
        {TLogEvent::None, "Replay", "Replays connection 1"_ba, std::nullopt},
    };
    quint32 pair = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caption);
        owner.sent.clear();
        const qint64 entry = add(++pair, c.event, QString::fromLatin1(c.caption), c.data);
        add(99, TLogEvent::FromClient, u"From Local"_s, "another pair's entry after it"_ba);
        caretAt(entry);
        log.SendAgain1Click();
        if (c.toRemote) {
            EXPECT_EQ(owner.sent, (QList<Sent>{{pair, *c.toRemote, c.data}}));
            EXPECT_TRUE(takeMessageBox().isEmpty());
        } else {
            EXPECT_TRUE(owner.sent.isEmpty());
            EXPECT_TRUE(takeMessageBox().contains(u"no bytes to send again"_s));
        }
    }

    owner.sendRefusal = u"Connection 1 has ended"_s;
    caretAt(0);
    log.SendAgain1Click();
    EXPECT_TRUE(takeMessageBox().contains(u"Connection 1 has ended"_s));
}

TEST_F(ConversationBars, ReplayAsksTheOwnerAndTellsWhyNot)
{
    const qint64 entry = add(5, TLogEvent::Closed, u"Connection Closed"_s, {});
    caretAt(entry);
    log.ReplayConnection1Click();
    EXPECT_EQ(owner.replayed, QList<quint32>{5});
    EXPECT_TRUE(takeMessageBox().isEmpty());

    owner.replayRefusal = u"Connection 5 never connected"_s;
    log.ReplayConnection1Click();
    EXPECT_TRUE(takeMessageBox().contains(u"Connection 5 never connected"_s));

    // No pair at the caret, and none live.
    owner.livePair = 0;
    log.Clear1Click();
    log.ReplayConnection1Click();
    EXPECT_TRUE(takeMessageBox().contains(u"No connection is open"_s));
    EXPECT_EQ(owner.replayed.size(), 1);
}

// Each item is enabled by the hooks it needs; the intercept items tell the
// owner their check mark.
TEST_F(ConversationBars, ItemsNeedTheirHooks)
{
    log.Conversation = {};
    openMenu(log);
    for (QAction *item : {log.Send1, log.InterceptFromLocal1, log.InterceptFromRemote1, log.SendAgain1,
                          log.ReplayConnection1})
        EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();

    owner.install(log);
    openMenu(log);
    for (QAction *item : {log.Send1, log.InterceptFromLocal1, log.InterceptFromRemote1, log.SendAgain1,
                          log.ReplayConnection1})
        EXPECT_TRUE(item->isEnabled()) << item->text().toStdString();

    log.InterceptFromRemote1->trigger();
    log.InterceptFromLocal1->trigger();
    log.InterceptFromRemote1->trigger();
    EXPECT_EQ(owner.intercepts, (QList<std::pair<bool, bool>>{{true, true}, {false, true}, {true, false}}));
}
