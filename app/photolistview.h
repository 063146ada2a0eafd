#pragma once
// The thumbnail list: one column of thumbnails with the file name under each,
// several photos selectable, files droppable onto it. It tells its model which
// rows are on screen, so that their thumbnails are made first.
#include <QListView>
#include <QStyledItemDelegate>

#include <utility>

class PhotoListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void setThumbSize(QSize size) { fThumb = size; }
    QSize thumbSize() const { return fThumb; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Height of every row for a font.
    int rowHeight(const QFontMetrics& metrics) const;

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
    void setModel(QAbstractItemModel* model) override;
    // The rows on screen, first and last (last < first when none).
    std::pair<int, int> visibleRows() const;

signals:
    void filesDropped(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    int rowStep() const; // pixels from one row's top to the next
    void tellModelTheRowsShown();

    PhotoListDelegate* fDelegate;
};
