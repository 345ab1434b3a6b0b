import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "components"

// One page with its navigation, by form factor: on a phone a top bar, the page and a 64 px
// bottom bar; on a tablet an 80 px rail of icons, on a desktop a 224 px rail with labels, each
// beside a 1 px divider and the page under a header with its title.
Item {
    id: root
    property var destinations: []
    property int selectedIndex: 0
    property string title: ""
    property Component page
    signal select(int index)
    signal addSubscription()

    readonly property string formFactor: services.layout ? services.layout.formFactor(width) : "desktop"
    readonly property bool phone: formFactor === "phone"
    readonly property bool wide: formFactor === "desktop"

    // Phone: top bar, page, bottom bar.
    ColumnLayout {
        anchors.fill: parent
        visible: root.phone
        spacing: 0
        Rectangle {
            objectName: "topBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            color: Brand.background
            Text {
                anchors.verticalCenter: parent.verticalCenter
                x: 16
                text: root.title
                font.family: Brand.fontFamily
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Brand.text
            }
        }
        Loader {
            id: phoneBody
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: root.phone
            sourceComponent: root.page
        }
        Rectangle {
            objectName: "bottomBar"
            Layout.fillWidth: true
            Layout.preferredHeight: services.layout ? services.layout.bottomBarHeight : 64
            color: Brand.surface
            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Brand.divider }
            Row {
                anchors.fill: parent
                Repeater {
                    model: root.destinations
                    delegate: BottomBarItem {
                        required property var modelData
                        required property int index
                        objectName: "bottomItem_" + modelData.key
                        width: parent.width / Math.max(1, root.destinations.length)
                        height: parent.height
                        text: Brand.tr(modelData.label)
                        iconSource: Brand.icon(modelData.icon)
                        selectedIconSource: Brand.icon(modelData.selectedIcon)
                        selected: index === root.selectedIndex
                        onClicked: root.select(index)
                    }
                }
            }
        }
    }

    // Tablet and desktop: rail, divider, header and page.
    RowLayout {
        anchors.fill: parent
        visible: !root.phone
        spacing: 0
        Rectangle {
            id: rail
            objectName: "rail"
            Layout.fillHeight: true
            Layout.preferredWidth: services.layout
                ? (root.wide ? services.layout.wideRailWidth : services.layout.narrowRailWidth)
                : (root.wide ? 224 : 80)
            color: Brand.background
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 12
                anchors.topMargin: 20
                spacing: 8
                Row {
                    Layout.alignment: root.wide ? Qt.AlignLeft : Qt.AlignHCenter
                    Layout.leftMargin: root.wide ? 8 : 0
                    spacing: 10
                    Rectangle {
                        objectName: "brandMark"
                        width: 32; height: 32; radius: 16
                        gradient: Gradient {
                            GradientStop { position: 0; color: Brand.gradientTop }
                            GradientStop { position: 1; color: Brand.gradientBottom }
                        }
                    }
                    Text {
                        objectName: "brandName"
                        visible: root.wide
                        anchors.verticalCenter: parent.verticalCenter
                        text: Brand.tr("productName")
                        font.family: Brand.fontFamily
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        color: Brand.text
                    }
                }
                GradientButton {
                    objectName: "railAddSubscription"
                    Layout.topMargin: 12
                    Layout.fillWidth: root.wide
                    Layout.alignment: Qt.AlignHCenter
                    icon.source: Brand.icon("add")
                    text: root.wide ? Brand.tr("addSubscription") : ""
                    onClicked: root.addSubscription()
                }
                Item { Layout.preferredHeight: 8 }
                Repeater {
                    model: root.destinations
                    delegate: RailItem {
                        required property var modelData
                        required property int index
                        objectName: "railItem_" + modelData.key
                        Layout.fillWidth: true
                        text: Brand.tr(modelData.label)
                        showLabel: root.wide
                        iconSource: Brand.icon(modelData.icon)
                        selectedIconSource: Brand.icon(modelData.selectedIcon)
                        selected: index === root.selectedIndex
                        onClicked: root.select(index)
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
        Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: Brand.divider }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            Text {
                objectName: "headerTitle"
                Layout.margins: 24
                Layout.bottomMargin: 12
                text: root.title
                font.family: Brand.fontFamily
                font.pixelSize: 28
                font.weight: Font.DemiBold
                color: Brand.text
            }
            Loader {
                id: wideBody
                Layout.fillWidth: true
                Layout.fillHeight: true
                active: !root.phone
                sourceComponent: root.page
            }
        }
    }
}
