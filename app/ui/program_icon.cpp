#include "app/ui/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vel::app {

namespace {

// One size of the icon on a transparent square of `side` pixels.
QPixmap Draw(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 32.0, side / 32.0);
  // The page with its corner folded.
  QPainterPath page;
  page.moveTo(6, 2);
  page.lineTo(20, 2);
  page.lineTo(26, 8);
  page.lineTo(26, 30);
  page.lineTo(6, 30);
  page.closeSubpath();
  p.setPen(QPen(QColor(40, 52, 74), 1.5));
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.drawLine(QPointF(20, 2), QPointF(20, 8));
  p.drawLine(QPointF(20, 8), QPointF(26, 8));
  // Lines of text.
  p.setPen(QPen(QColor(120, 130, 150), 1.5));
  for (int y : {12, 16, 20}) p.drawLine(QPointF(9, y), QPointF(23, y));
  // The seal over the page's lower corner.
  p.setPen(QPen(QColor(120, 16, 24), 1.2));
  p.setBrush(QColor(196, 32, 44));
  p.drawEllipse(QPointF(22, 24), 6.5, 6.5);
  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(19, 24), QPointF(21.3, 26.5), QPointF(25.5, 21.5)}));
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int side : {16, 24, 32, 48, 64}) icon.addPixmap(Draw(side));
  return icon;
}

}  // namespace vel::app
