import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// The big round connect button. Active (gradient, shadow, white icon) while the tunnel is up
// or coming up; flat in the surface colour with a grey icon otherwise. Never disabled: a tap
// always reaches the panel, which decides what it means.
AbstractButton {
    id: control
    property bool active: false
    property real diameter: 150

    implicitWidth: diameter
    implicitHeight: diameter

    background: Item {
        // A soft shadow: two translucent rings below the active button.
        Rectangle {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: 6
            width: parent.width + 12; height: width; radius: width / 2
            color: Brand.gradientBottom
            opacity: control.active ? 0.18 : 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
        }
        Rectangle {
            id: flat
            anchors.fill: parent
            radius: width / 2
            color: Brand.surface
            border.color: Brand.divider
            border.width: 1
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            opacity: control.active ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 250 } }
            gradient: Gradient {
                GradientStop { position: 0; color: Brand.gradientTop }
                GradientStop { position: 1; color: Brand.gradientBottom }
            }
        }
    }
    contentItem: Item {
        IconImage {
            objectName: "powerIcon"
            anchors.centerIn: parent
            source: Brand.icon("power")
            sourceSize: Qt.size(control.diameter * 0.4, control.diameter * 0.4)
            color: control.active ? "white" : Brand.secondaryText
            Behavior on color { ColorAnimation { duration: 250 } }
        }
    }
}
