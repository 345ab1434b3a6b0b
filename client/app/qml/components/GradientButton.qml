import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// A primary action: white text and icon on the brand's vertical gradient.
AbstractButton {
    id: control
    implicitHeight: 44
    implicitWidth: Math.max(44, row.implicitWidth + 32)
    opacity: enabled ? 1 : 0.5
    font.family: Brand.fontFamily
    font.weight: Font.DemiBold

    background: Rectangle {
        radius: height / 2
        gradient: Gradient {
            GradientStop { position: 0; color: Brand.gradientTop }
            GradientStop { position: 1; color: Brand.gradientBottom }
        }
        opacity: control.down ? 0.85 : 1
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            IconImage {
                visible: control.icon.source != ""
                source: control.icon.source
                sourceSize: Qt.size(20, 20)
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: control.text !== ""
                text: control.text
                font: control.font
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
