import QtQuick
import QtQuick.Controls

// A modal sheet that rises from the bottom of the window, sized by its content, over a
// transparent backdrop. Put the sheet's content inside it.
Popup {
    id: sheet
    modal: true
    parent: Overlay.overlay
    width: parent ? Math.min(parent.width, 640) : 360
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    topPadding: 28
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: "transparent" }

    background: Rectangle {
        color: Brand.surface
        radius: 20
        // Square off the lower corners, which sit on the window's edge.
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: parent.radius
            color: parent.color
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 36; height: 4; radius: 2
            color: Brand.secondaryText
        }
    }
    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 200; easing.type: Easing.OutCubic } }
}
