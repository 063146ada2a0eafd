#include "app/photolistview.h"

#include "app/photolistmodel.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>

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
        const QSize fitted = pix.size().scaled(thumbRect.size(), Qt::KeepAspectRatio);
        const QRect target(thumbRect.left() + (thumbRect.width() - fitted.width()) / 2,
                           thumbRect.top() + (thumbRect.height() - fitted.height()) / 2, fitted.width(),
                           fitted.height());
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawPixmap(target, pix);
    } else if (auto* model = qobject_cast<const PhotoListModel*>(index.model())) {
        // Not made yet: this one is on screen, so make it next.
        const_cast<PhotoListModel*>(model)->prioritize(index.row());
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
    return {fThumb.width() + 2 * kBorder, kThumbHeight + option.fontMetrics.height() + 4 + 2 * kBorder};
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
