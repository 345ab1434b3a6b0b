import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "components"

// The application window: title from the start-up configuration, the brand's light or dark
// theme, the design's font, and the navigation shell as its only content.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 1100
    height: 720
    visible: true
    title: services.appName
    color: Brand.background

    Material.theme: Brand.dark ? Material.Dark : Material.Light
    Material.primary: Brand.primary
    Material.accent: Brand.primary
    Material.background: Brand.background
    Material.foreground: Brand.text
    font.family: Brand.fontFamily

    RootShell {
        anchors.fill: parent
    }
}
