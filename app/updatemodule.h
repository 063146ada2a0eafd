#pragma once
// The dialog that offers a newer version of the program.
#include <QDialog>

class Tupdatemodule : public QDialog {
    Q_OBJECT
public:
    explicit Tupdatemodule(QWidget* parent = nullptr);
};
