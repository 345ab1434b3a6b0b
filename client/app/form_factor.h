// The layout class of a window from its logical width, and the shell's view of it for QML.
#pragma once

#include <QObject>
#include <QString>

#include "client/models/enums.h"

namespace kh::client {

// Below 600 a phone, from 1024 a desktop, a tablet in between.
constexpr FormFactor formFactorForWidth(double width) {
  if (width < 600) return FormFactor::phone;
  if (width >= 1024) return FormFactor::desktop;
  return FormFactor::tablet;
}

// What the QML shell asks of C++: the form factor's name for a width, and the widths it uses.
class ShellLayout : public QObject {
  Q_OBJECT
  Q_PROPERTY(int bottomBarHeight READ bottomBarHeight CONSTANT)
  Q_PROPERTY(int narrowRailWidth READ narrowRailWidth CONSTANT)
  Q_PROPERTY(int wideRailWidth READ wideRailWidth CONSTANT)

 public:
  using QObject::QObject;
  // "phone", "tablet" or "desktop".
  Q_INVOKABLE QString formFactor(double width) const { return nameOf(formFactorForWidth(width)); }
  int bottomBarHeight() const { return 64; }
  int narrowRailWidth() const { return 80; }
  int wideRailWidth() const { return 224; }
};

}  // namespace kh::client
