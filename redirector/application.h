#pragma once
// What the program-wide error handler and the shutdown flag need.

#include <QString>

#include <exception>
#include <functional>

class QRect;
class QWidget;
class TAboutBox;
class TLog;
class TMain;

namespace Application {

// The three windows in start-up order: the main window (shown), the log and
// the About dialog (both hidden), wired together.
struct Windows {
    TMain *Main;
    TLog *Log;
    TAboutBox *AboutBox;
};
Windows CreateWindows();
// What the program does once its QApplication exists, up to its message loop:
// the desktop identity, the threads it keeps (StartThreads), and the windows.
Windows StartUp();
// After the message loop: the pairs go with the listener, before the log they write to.
void DestroyWindows(const Windows &windows);

// True from the moment the message loop has taken the quit request.
bool Terminated();
void SetTerminated(bool on);

// Closing the main window posts this; the loop finishes what is queued first.
void PostQuit();

// The program's title: the executable's name up to its first full stop,
// first letter unchanged, the rest in lower case.
QString Title();

// The message box text: a full stop is added when the text ends in a
// character that sorts above ".".
QString MessageText(const QString &text);

// Gives a top-level window the outer geometry (frame included) it was designed
// with, once the platform knows its frame; call it when the window is shown.
void PlaceWindow(QWidget *window, const QRect &outer);

// The default error handler: a message box with the error icon and one OK button.
void ShowException(const std::exception &e, QWidget *parent = nullptr);

// Runs a user command; an error escaping it goes to ShowException and the program goes on.
void Guarded(const std::function<void()> &command, QWidget *parent = nullptr);

// Makes, once and at start, the threads the program will need, and keeps
// them: out of descriptors no new thread with an event loop can be made, and
// the process would be aborted. The host lookups' threads, and Qt's shared
// pool, which paints and converts large images in parallel.
void StartThreads();

// True when the process could open n more descriptors now. Checked before
// what would open several at once and cannot fail gently, such as a file dialog.
bool HaveFreeDescriptors(int n);

// Names the program to the desktop by its application id, the name of its menu entry,
// and gives every window its icon: the installed theme's, else the compiled-in renderings.
void SetDesktopIdentity();

} // namespace Application
