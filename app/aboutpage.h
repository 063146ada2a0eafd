#pragma once
// The About box.
#include <QDialog>

class Taboutpage : public QDialog {
    Q_OBJECT
public:
    explicit Taboutpage(QWidget* parent = nullptr);
};
