import QtQuick
import "../components"

// The settings screen.
Item {
    id: page
    objectName: "settingsPage"
    property string formFactor: "desktop"
}
