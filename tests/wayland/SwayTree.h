// SPDX-License-Identifier: MIT
// The windows of sway's tree as `swaymsg -t get_tree` shows them.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <string>

#include "support/NestedCompositor.h"

struct SwayWindow {
  qint64 pid = 0;
  QString appId;
  bool focused = false;
};

inline void CollectSwayWindows(const QJsonObject& node, QList<SwayWindow>& windows) {
  if (node.contains("pid"))
    windows.append({node["pid"].toInteger(), node["app_id"].toString(), node["focused"].toBool()});
  for (const char* children : {"nodes", "floating_nodes"}) {
    for (const QJsonValue& child : node[children].toArray())
      CollectSwayWindows(child.toObject(), windows);
  }
}

// The windows of the sway that `nested` runs; empty when it cannot be asked.
inline QList<SwayWindow> SwayWindows(NestedCompositor& nested) {
  const std::string tree = nested.Output({"/usr/bin/swaymsg", "--raw", "--type", "get_tree"});
  QList<SwayWindow> windows;
  CollectSwayWindows(QJsonDocument::fromJson(QByteArray::fromStdString(tree)).object(), windows);
  return windows;
}

// The pid of the focused window; 0 when no window has the focus.
inline qint64 FocusedPid(NestedCompositor& nested) {
  for (const SwayWindow& window : SwayWindows(nested)) {
    if (window.focused) return window.pid;
  }
  return 0;
}
