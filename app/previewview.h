#pragma once
// The photo preview: the picture on black, shrunk or stretched to fit the view
// with its proportions kept.
#include <QImage>
#include <QWidget>

class PreviewView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return fImage; }
    // Empties the view.
    void Blank();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage fImage;
};
