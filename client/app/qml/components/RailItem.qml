import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// One destination of the side rail: 48 px high, the icon (filled when selected) and, on a
// wide rail, the label; the selected item is highlighted with the primary colour at 10 %.
AbstractButton {
    id: control
    property url iconSource
    property url selectedIconSource
    property bool selected: false
    property bool showLabel: true

    implicitHeight: 48
    implicitWidth: showLabel ? 200 : 56
    font.family: Brand.fontFamily

    background: Rectangle {
        radius: 12
        color: control.selected ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.10)
                                : (control.hovered ? Qt.rgba(Brand.text.r, Brand.text.g, Brand.text.b, 0.05) : "transparent")
    }
    contentItem: Item {
        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.horizontalCenter: control.showLabel ? undefined : parent.horizontalCenter
            x: control.showLabel ? 12 : 0
            spacing: 12
            IconImage {
                anchors.verticalCenter: parent.verticalCenter
                source: control.selected ? control.selectedIconSource : control.iconSource
                sourceSize: Qt.size(24, 24)
                color: control.selected ? Brand.primary : Brand.text
            }
            Text {
                visible: control.showLabel
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font.family: Brand.fontFamily
                font.pixelSize: 14
                font.weight: control.selected ? Font.DemiBold : Font.Normal
                color: control.selected ? Brand.primary : Brand.text
            }
        }
    }
}
