// SPDX-License-Identifier: MIT
// Draws the desk clock of the program icon and of the about block's logo into a
// folder: app_<N>.png for every icon size (16 to 32 are the window's own icon, all
// of them the desktop's icon theme entry), logo.dib, and logo_32.png and logo_64.png
// on a transparent ground, which the about block shows. Run when the artwork
// changes; its output is committed next to it: `cmake --build build --target art`.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const QColor kGold(212, 160, 23);
const QColor kGoldDark(140, 100, 10);
const QColor kGoldLight(250, 215, 90);
const QColor kFace(255, 255, 255);
const QColor kHand(210, 20, 20);
const QColor kTicks(60, 60, 60);

// The clock drawn into a square of side `size` pixels: two feet, a round gold
// case with a knob on top, a white face and red hands at ten past ten.
void DrawClock(QPainter& p, int size) {
  const double s = size / 32.0;  // the drawing is made on a 32-pixel grid
  p.setRenderHint(QPainter::Antialiasing, true);

  // Feet.
  p.setPen(Qt::NoPen);
  p.setBrush(kGoldDark);
  for (double x : {7.0, 21.0}) {
    QPainterPath foot;
    foot.moveTo(x * s, 25.0 * s);
    foot.lineTo((x + 4.0) * s, 25.0 * s);
    foot.lineTo((x + 3.0) * s, 31.0 * s);
    foot.lineTo((x + 0.5) * s, 31.0 * s);
    foot.closeSubpath();
    p.drawPath(foot);
  }
  // Knob.
  p.setBrush(kGoldDark);
  p.drawRoundedRect(QRectF(14.0 * s, 0.5 * s, 4.0 * s, 3.5 * s), 1.0 * s, 1.0 * s);

  // Case.
  const QPointF centre(16.0 * s, 16.0 * s);
  QRadialGradient shine(QPointF(12.0 * s, 10.0 * s), 16.0 * s);
  shine.setColorAt(0.0, kGoldLight);
  shine.setColorAt(1.0, kGold);
  p.setPen(QPen(kGoldDark, std::max(1.0, 1.0 * s)));
  p.setBrush(shine);
  p.drawEllipse(centre, 13.0 * s, 13.0 * s);

  // Face.
  p.setPen(size >= 24 ? QPen(kGoldDark, 0.6 * s) : Qt::NoPen);
  p.setBrush(kFace);
  p.drawEllipse(centre, 9.5 * s, 9.5 * s);

  // Hour marks, where there is room for them.
  if (size >= 24) {
    p.setPen(Qt::NoPen);
    p.setBrush(kTicks);
    for (int hour = 0; hour < 12; hour += 3) {
      const double a = hour * M_PI / 6.0;
      const QPointF at(centre.x() + 7.8 * s * std::sin(a), centre.y() - 7.8 * s * std::cos(a));
      p.drawEllipse(at, 0.9 * s, 0.9 * s);
    }
  }

  // Hands: hour hand towards ten, minute hand towards two.
  auto hand = [&](double hours, double length, double width) {
    const double a = hours * M_PI / 6.0;
    const QPointF tip(centre.x() + length * s * std::sin(a), centre.y() - length * s * std::cos(a));
    p.setPen(QPen(kHand, std::max(1.0, width * s), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre, tip);
  };
  hand(10.0, 5.0, 2.0);
  hand(2.0, 7.5, 1.4);
  p.setPen(Qt::NoPen);
  p.setBrush(kHand);
  p.drawEllipse(centre, 1.3 * s, 1.3 * s);
}

QImage Clock(int size, QColor background) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  QPainter p(&image);
  DrawClock(p, size);
  return image;
}

void Put16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}

void Put32(std::vector<unsigned char>& out, unsigned value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A 40-byte BITMAPINFOHEADER and 24-bit pixels, rows bottom-up, as a resource
// bitmap holds them (no file header).
bool WriteDib(const QImage& image, const QString& path) {
  const int width = image.width();
  const int height = image.height();
  const int stride = (width * 3 + 3) & ~3;
  std::vector<unsigned char> dib;
  Put32(dib, 40);
  Put32(dib, width);
  Put32(dib, height);  // positive: bottom-up
  Put16(dib, 1);       // planes
  Put16(dib, 24);      // bits per pixel
  Put32(dib, 0);       // BI_RGB
  Put32(dib, stride * height);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const QRgb rgb = image.pixel(x, y);
      dib.push_back(qBlue(rgb));
      dib.push_back(qGreen(rgb));
      dib.push_back(qRed(rgb));
    }
    for (int pad = width * 3; pad < stride; ++pad) dib.push_back(0);
  }
  FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(dib.data(), 1, dib.size(), file) == dib.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  bool ok = true;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    ok = Clock(size, Qt::transparent).save(dir + QStringLiteral("/app_%1.png").arg(size)) && ok;
  // The template's bitmap keeps its white 24-bit form; the panel shows these, which let
  // its own colour through, at one and two device pixels per logical pixel.
  ok =
      WriteDib(Clock(32, Qt::white).convertToFormat(QImage::Format_RGB32), dir + "/logo.dib") && ok;
  for (int size : {32, 64})
    ok = Clock(size, Qt::transparent).save(dir + QStringLiteral("/logo_%1.png").arg(size)) && ok;
  return ok ? 0 : 1;
}
