#pragma once
// The thumbnail list: one column of thumbnails with the file name under each,
// several photos selectable, files droppable onto it.
#include <QListView>
#include <QStyledItemDelegate>

class PhotoListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void setThumbSize(QSize size) { fThumb = size; }
    QSize thumbSize() const { return fThumb; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QSize fThumb{145, 165};
};

class PhotoListView : public QListView {
    Q_OBJECT
public:
    explicit PhotoListView(QWidget* parent = nullptr);

    PhotoListDelegate* delegate() const { return fDelegate; }
    // Width of each thumbnail; the height stays 165.
    void setThumbWidth(int width);
    int thumbWidth() const { return fDelegate->thumbSize().width(); }

signals:
    void filesDropped(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    PhotoListDelegate* fDelegate;
};
