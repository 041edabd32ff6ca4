// SPDX-License-Identifier: MIT
// The program's pictures in its resources: bitmaps kept as the handheld kept them
// (DIBs without file header), their pictures for the screen and the icon's PNG sizes.
#include "ui/ResourceImages.h"

#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <optional>

namespace {

// The PNG at `path`, nothing when there is no such resource. Read as the PNG it is:
// left to guess, Qt asks the MIME database and loads every image plug-in at
// start-up, which costs more than the decoding.
std::optional<QImage> ReadPng(const QString& path) {
  if (!QFile::exists(path)) return std::nullopt;
  QImageReader reader(path, "PNG");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

}  // namespace

// Outside any namespace, as the registration function's name requires.
void EnsureResources() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(horvane);
    return true;
  }();
  (void)registered;
}

QImage ImageFromDib(const QByteArray& dib) {
  auto read = [&](int offset, int bytes) -> uint32_t {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8) | static_cast<uint8_t>(dib[offset + i]);
    return value;
  };
  if (dib.size() < 40) return QImage();
  const uint32_t headerSize = read(0, 4);
  if (headerSize < 40 || headerSize > static_cast<uint32_t>(dib.size())) return QImage();
  const uint32_t bitCount = read(14, 2);
  const uint32_t compression = read(16, 4);
  uint32_t colours = read(32, 4);
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  uint32_t masks = (compression == 3 && headerSize == 40) ? 12 : 0;  // BI_BITFIELDS
  const uint32_t pixelOffset = 14 + headerSize + masks + colours * 4;

  // A file header in front makes it a .bmp file as QImage reads them.
  QByteArray file("BM");
  auto put32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) file.append(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put32(14 + static_cast<uint32_t>(dib.size()));
  put32(0);
  put32(pixelOffset);
  file.append(dib);
  return QImage::fromData(file, "BMP");
}

QImage LoadBitmapResource(int id) {
  EnsureResources();
  QFile file(QStringLiteral(":/bitmap/%1").arg(id));
  if (!file.open(QIODevice::ReadOnly)) return QImage();
  return ImageFromDib(file.readAll());
}

QPixmap LoadBitmapForScreen(int id, qreal devicePixelRatio) {
  const QImage bitmap = LoadBitmapResource(id);
  if (bitmap.isNull()) return QPixmap();
  // The smallest picture that covers the screen's pixels, else the largest there is.
  const QSize wanted = (QSizeF(bitmap.size()) * devicePixelRatio).toSize();
  QImage best;
  for (int pixels : {32, 64, 128}) {
    const std::optional<QImage> picture =
        ReadPng(QStringLiteral(":/screen/%1/%2").arg(id).arg(pixels));
    if (!picture) continue;
    best = *picture;
    if (best.width() >= wanted.width() && best.height() >= wanted.height()) break;
  }
  if (best.isNull()) return QPixmap::fromImage(bitmap);
  if (best.size() != wanted)
    best = best.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QPixmap pixmap = QPixmap::fromImage(best);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon LoadIconResource(int id) {
  EnsureResources();
  QIcon icon;
  for (int size : {16, 24, 32}) {
    if (const std::optional<QImage> picture =
            ReadPng(QStringLiteral(":/icon/%1/%2").arg(id).arg(size)))
      icon.addPixmap(QPixmap::fromImage(*picture));
  }
  return icon;
}
