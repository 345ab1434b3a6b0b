import QtQuick
import QtQuick.Controls

// A short message near the bottom of the window that goes away by itself.
Popup {
    id: toast
    property string message: ""
    property int timeoutMs: 2500

    function show(text) {
        message = text
        open()
        timer.restart()
    }

    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 88 : 0
    padding: 12
    leftPadding: 18
    rightPadding: 18
    closePolicy: Popup.NoAutoClose
    background: Rectangle { radius: 8; color: Brand.dark ? "#E7EAEE" : "#2B3036" }
    contentItem: Text {
        objectName: "toastText"
        text: toast.message
        color: Brand.dark ? "#1A1C1E" : "white"
        font.family: Brand.fontFamily
        font.pixelSize: 14
    }
    Timer { id: timer; interval: toast.timeoutMs; onTriggered: toast.close() }
}
