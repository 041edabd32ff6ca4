// SPDX-License-Identifier: MIT
// Dialog template text through the reader, and each rectangle it gives through the
// conversion from dialog units to pixels.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/DialogTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<DialogTemplate> dialog = ParseDialogTemplate(
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
  if (!dialog) return 0;
  // The base units of an 8-point shell font.
  const DialogUnits units(6, 13);
  units.ToPixels(dialog->rect);
  for (const DialogItem& item : dialog->items) units.ToPixels(item.rect);
  return 0;
}
