import QtQuick
import QtQuick.Controls

// A row of mutually exclusive choices in one rounded frame. `options` is a list of
// {value, label}; `selected` is the value of the chosen one; `activated(value)` reports a tap.
Rectangle {
    id: root
    property var options: []
    property string selected: ""
    signal activated(string value)

    implicitHeight: 40
    implicitWidth: row.implicitWidth + 8
    radius: height / 2
    color: Brand.dark ? "#232B35" : "#ECEFF3"

    Row {
        id: row
        anchors.fill: parent
        anchors.margins: 4
        Repeater {
            model: root.options
            delegate: AbstractButton {
                required property var modelData
                objectName: "segment_" + modelData.value
                width: row.width / Math.max(1, root.options.length)
                height: row.height
                checked: modelData.value === root.selected
                onClicked: root.activated(modelData.value)
                background: Rectangle {
                    radius: height / 2
                    color: parent.checked ? Brand.surface : "transparent"
                }
                contentItem: Text {
                    text: parent.modelData.label
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: Brand.fontFamily
                    font.pixelSize: 13
                    font.weight: parent.checked ? Font.DemiBold : Font.Normal
                    color: parent.checked ? Brand.primary : Brand.text
                }
            }
        }
    }
}
