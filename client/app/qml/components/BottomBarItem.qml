import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// One destination of the phone's bottom bar: the 24 px icon (filled when selected) above the
// 11 px label, in the primary colour when selected, else the text colour at 55 %.
AbstractButton {
    id: control
    property url iconSource
    property url selectedIconSource
    property bool selected: false
    readonly property color tint: selected ? Brand.primary
                                           : Qt.rgba(Brand.text.r, Brand.text.g, Brand.text.b, 0.55)
    background: Item {}
    contentItem: Item {
        Column {
            anchors.centerIn: parent
            spacing: 4
            IconImage {
                anchors.horizontalCenter: parent.horizontalCenter
                source: control.selected ? control.selectedIconSource : control.iconSource
                sourceSize: Qt.size(24, 24)
                color: control.tint
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: control.text
                font.family: Brand.fontFamily
                font.pixelSize: 11
                color: control.tint
            }
        }
    }
}
