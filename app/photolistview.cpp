#include "app/photolistview.h"

#include "app/photolistmodel.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace {
constexpr int kThumbHeight = 165;
constexpr int kBorder = 1;
const QColor kCream(255, 251, 240);
} // namespace

void PhotoListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    const QRect cell = option.rect.adjusted(kBorder, kBorder, -kBorder, -kBorder);
    painter->fillRect(cell, selected ? QColor(Qt::white) : kCream);
    const QRect thumbRect(cell.left(), cell.top(), cell.width(), std::min(kThumbHeight, cell.height()));

    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.isValid()) {
        const QPixmap pix = decoration.value<QPixmap>();
        // Made at the size it is drawn. One made for an earlier, larger size is
        // scaled down until it is made again.
        const bool fits = pix.width() <= thumbRect.width() && pix.height() <= thumbRect.height();
        const QSize fitted = fits ? pix.size() : pix.size().scaled(thumbRect.size(), Qt::KeepAspectRatio);
        const QRect target(thumbRect.left() + (thumbRect.width() - fitted.width()) / 2,
                           thumbRect.top() + (thumbRect.height() - fitted.height()) / 2, fitted.width(),
                           fitted.height());
        if (!fits) painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawPixmap(target, pix);
    }

    const QRect textRect(cell.left(), thumbRect.bottom() + 1, cell.width(),
                         cell.bottom() - thumbRect.bottom());
    painter->setPen(option.palette.color(QPalette::Text));
    const QString name = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                       Qt::ElideMiddle, textRect.width());
    painter->drawText(textRect, Qt::AlignCenter, name);

    if (selected) {
        painter->setPen(QPen(Qt::red, 2));
        painter->drawRect(cell.adjusted(1, 1, -1, -1));
    }
    painter->restore();
}

QSize PhotoListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {fThumb.width() + 2 * kBorder, rowHeight(option.fontMetrics)};
}

int PhotoListDelegate::rowHeight(const QFontMetrics& metrics) const {
    return kThumbHeight + metrics.height() + 4 + 2 * kBorder;
}

PhotoListView::PhotoListView(QWidget* parent) : QListView(parent), fDelegate(new PhotoListDelegate(this)) {
    setItemDelegate(fDelegate);
    setViewMode(QListView::ListMode);
    setFlow(QListView::TopToBottom);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::PlaceholderText));
    setPalette(pal);
}

void PhotoListView::setThumbWidth(int width) {
    fDelegate->setThumbSize(QSize(std::max(width, 16), kThumbHeight));
    if (auto* m = qobject_cast<PhotoListModel*>(model())) m->setThumbnailBox(fDelegate->thumbSize());
    scheduleDelayedItemsLayout();
}

void PhotoListView::setModel(QAbstractItemModel* model) {
    QListView::setModel(model);
    if (!model) return;
    // Rows inserted arrive through rowsInserted; the other changes of the rows shown:
    connect(model, &QAbstractItemModel::rowsRemoved, this, &PhotoListView::tellModelTheRowsShown);
    connect(model, &QAbstractItemModel::modelReset, this, &PhotoListView::tellModelTheRowsShown);
    connect(model, &QAbstractItemModel::layoutChanged, this, &PhotoListView::tellModelTheRowsShown);
    tellModelTheRowsShown();
}

std::pair<int, int> PhotoListView::visibleRows() const {
    // One column of rows of one height, scrolled by pixels: the rows follow from
    // the scroll position alone, also before the view has laid its rows out.
    const int count = model() ? model()->rowCount() : 0;
    const int h = rowStep();
    if (count == 0 || viewport()->height() <= 0) return {0, -1};
    const int top = std::max(0, verticalScrollBar()->value());
    const int first = std::min(top / h, count - 1);
    const int last = std::min((top + viewport()->height() - 1) / h, count - 1);
    return {first, last};
}

int PhotoListView::rowStep() const {
    return std::max(1, fDelegate->rowHeight(fontMetrics()) + spacing());
}

void PhotoListView::tellModelTheRowsShown() {
    auto* m = qobject_cast<PhotoListModel*>(model());
    if (!m) return;
    const auto [first, last] = visibleRows();
    // The most rows a screen can show, in part or whole.
    const int perScreen = (viewport()->height() + rowStep() - 1) / rowStep() + 1;
    m->setViewRows(first, last, perScreen);
}

// The right button opens the list's menu, whose actions are about the whole
// list; it leaves the selection as it is, so the panel keeps the photo it shows
// and whatever the user typed there.
void PhotoListView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QListView::mousePressEvent(event);
}

void PhotoListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void PhotoListView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    tellModelTheRowsShown();
}

void PhotoListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    tellModelTheRowsShown();
}

void PhotoListView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListView::rowsInserted(parent, start, end);
    tellModelTheRowsShown();
}

void PhotoListView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void PhotoListView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void PhotoListView::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    event->acceptProposedAction();
    if (!paths.isEmpty()) emit filesDropped(paths);
}
