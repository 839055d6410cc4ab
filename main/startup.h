#pragma once
// The program's start-up: the threads it keeps, its windows and its name on
// the desktop, as main() runs them around the message loop.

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

// Makes, once and at start, the threads the program will need, and keeps
// them: out of descriptors no new thread with an event loop can be made, and
// the process would be aborted. The host lookups' threads, and Qt's shared
// pool, which paints and converts large images in parallel.
void StartThreads();

// Names the program to the desktop by its application id, the name of its menu entry,
// and gives every window its icon: the installed theme's, else the compiled-in renderings.
void SetDesktopIdentity();

} // namespace Application
