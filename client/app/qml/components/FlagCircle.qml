import QtQuick
import QtQuick.Controls.impl

// A round badge for a server: the brand gradient with a lightning icon when no server is
// chosen (`auto`), the flag image cut to the circle when there is one, else the code in bold
// on a light grey circle.
Item {
    id: root
    property bool auto: false
    property string flagCode: ""
    // A URL of the flag image, empty when the code has none.
    property url flagSource: ""
    property real diameter: 40

    implicitWidth: diameter
    implicitHeight: diameter

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: root.auto
        gradient: Gradient {
            GradientStop { position: 0; color: Brand.gradientTop }
            GradientStop { position: 1; color: Brand.gradientBottom }
        }
        IconImage {
            anchors.centerIn: parent
            source: Brand.icon("bolt")
            sourceSize: Qt.size(root.diameter * 0.5, root.diameter * 0.5)
            color: "white"
        }
    }
    // Cutting the image to the circle: a rounded Rectangle with clip does not clip to its
    // corners, so the flag is drawn larger than the circle and covered by a ring of background.
    Item {
        anchors.fill: parent
        visible: !root.auto && root.flagSource != ""
        Image {
            anchors.centerIn: parent
            height: parent.height
            width: height * 4 / 3
            source: root.flagSource
            sourceSize.height: root.diameter * 2
            fillMode: Image.PreserveAspectCrop
        }
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 1.6; height: width; radius: width / 2
            color: "transparent"
            border.color: Brand.background
            border.width: (width - root.diameter) / 2
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: !root.auto && root.flagSource == ""
        color: "#E4E7EB"
        Text {
            anchors.centerIn: parent
            text: root.flagCode
            font.family: Brand.fontFamily
            font.bold: true
            font.pixelSize: root.diameter * 0.35
            color: "#1A1C1E"
        }
    }
}
