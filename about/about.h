#pragma once
// The About dialog: a fixed, right-to-left box that introduces the program in Arabic.
#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

class TAboutBox : public QDialog
{
    Q_OBJECT

public:
    // What exec() returns: the OK button gives mrOk, the title bar's close box mrCancel.
    enum ModalResult { mrOk = 1, mrCancel = 2 };

    explicit TAboutBox(QWidget *parent = nullptr);

    // Closes the dialog with mrOk.
    void OKButtonClick();

    // Closing from the title bar; Esc never gets here (see keyPressEvent).
    void reject() override;

    QFrame *Panel1;
    QLabel *Version;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label5;
    QLabel *Label6;
    QLabel *Label7;
    QLabel *Label8;
    QLabel *Label9;
    QLabel *Label10;
    QLabel *Label11;
    QLabel *Label12;
    QLabel *Label13;
    QLabel *Label14;
    QPushButton *OKButton;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
};
