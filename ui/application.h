#pragma once
// What the windows share and that names no window: the shutdown flag, the
// program's title and message texts, window placement, the guarded command
// and its error box, and whether descriptors are left for a dialog.

#include <QString>

#include <exception>
#include <functional>

class QRect;
class QWidget;

namespace Application {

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

// True when the process could open n more descriptors now. Checked before
// what would open several at once and cannot fail gently, such as a file dialog.
bool HaveFreeDescriptors(int n);

} // namespace Application
