#pragma once
// Answers the dialogs a command opens, from inside the event loop the dialog runs.

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>

namespace dialogs {

// Answers the next modal file dialog with a path, as a user typing it and
// pressing Save would.
struct FileDialogAnswer
{
    bool answered = false;
    QString title;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;

    FileDialogAnswer(QObject *context, const QString &path)
    {
        QMetaObject::invokeMethod(context, [this, path] {
            (void)QTest::qWaitFor([] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) != nullptr; }, 10000);
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            title = dialog->windowTitle();
            mode = dialog->acceptMode();
            dialog->selectFile(path);
            QMetaObject::invokeMethod(dialog, &QDialog::accept);
            answered = true;
        }, Qt::QueuedConnection);
    }
};

// The message box now shown as a window-modal or modal dialog, if any.
inline QMessageBox *shownMessageBox()
{
    return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

} // namespace dialogs
