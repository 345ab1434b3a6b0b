import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Controls.impl
import "../components"

// The server list: the subscriptions, the import entry, the measuring and announcement
// banners, the search, the automatic-selection tile, the routing/fastest toggle and the
// active subscription's servers. State and actions are the view models' (serverList).
Item {
    id: root
    objectName: "serverList"

    property QtObject models: services.serverList
    readonly property QtObject rows: models ? models.rows : null
    readonly property QtObject servers: models ? models.servers : null
    readonly property QtObject pane: models ? models.pane : null

    // Opens the import sheet; the shell owns it.
    signal addSubscription()

    // The subscription waiting for its delete confirmation.
    property string pendingDeleteId: ""

    function askDelete(id) {
        pendingDeleteId = id
        deleteDialog.open()
    }

    Connections {
        target: root.pane
        function onRefreshFailed(error) { toast.show(services.l10n.refreshFailed(error)) }
    }

    Toast { id: toast; objectName: "serverListToast" }

    Dialog {
        id: deleteDialog
        objectName: "deleteSubscriptionDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(parent ? parent.width - 48 : 360, 420)
        title: Brand.tr("deleteSubscription")
        Label {
            objectName: "deleteSubscriptionQuestion"
            width: parent.width
            wrapMode: Text.Wrap
            font.family: Brand.fontFamily
            text: root.rows && deleteDialog.visible
                  ? services.l10n.deleteSubscriptionQuestion(root.rows.nameOf(root.pendingDeleteId))
                  : ""
        }
        footer: DialogButtonBox {
            Button {
                objectName: "deleteCancel"
                text: Brand.tr("cancel")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "deleteConfirm"
                text: Brand.tr("delete")
                flat: true
                Material.foreground: "#E5484D"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: root.pane.removeSubscription(root.pendingDeleteId)
    }

    Menu {
        id: rowMenu
        objectName: "subscriptionMenu"
        property string subscriptionId: ""
        MenuItem {
            objectName: "menuRefresh"
            text: Brand.tr("refreshSubscription")
            icon.source: Brand.icon("refresh")
            onTriggered: root.pane.refresh(rowMenu.subscriptionId)
        }
        MenuItem {
            objectName: "menuDelete"
            text: Brand.tr("deleteSubscription")
            icon.source: Brand.icon("delete")
            icon.color: "#E5484D"
            onTriggered: root.askDelete(rowMenu.subscriptionId)
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: parent.width
            spacing: 8

            Item { implicitHeight: 4 }

            // 1. Subscriptions.
            Repeater {
                model: root.rows
                delegate: AbstractButton {
                    id: row
                    required property string subscriptionId
                    required property string name
                    required property int serverCount
                    required property string expiry
                    required property bool isActive
                    required property bool isRefreshing
                    objectName: "subscriptionRow_" + subscriptionId
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    implicitHeight: 64
                    onClicked: root.pane.activate(subscriptionId)
                    onPressAndHold: root.askDelete(subscriptionId)
                    readonly property color ink: isActive ? "white" : Brand.text

                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (point) => {
                            rowMenu.subscriptionId = row.subscriptionId
                            rowMenu.popup(row, point.position.x, point.position.y)
                        }
                    }
                    background: Rectangle {
                        radius: 14
                        color: Brand.surface
                        border.color: row.isActive ? "transparent" : Brand.divider
                        gradient: row.isActive ? activeGradient : null
                        Gradient {
                            id: activeGradient
                            GradientStop { position: 0; color: Brand.gradientTop }
                            GradientStop { position: 1; color: Brand.gradientBottom }
                        }
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        anchors.leftMargin: 14
                        IconImage {
                            Layout.leftMargin: 14
                            source: Brand.icon("cloud")
                            sourceSize: Qt.size(24, 24)
                            color: row.ink
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "subscriptionName"
                                Layout.fillWidth: true
                                text: row.name
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.family: Brand.fontFamily
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                color: row.ink
                            }
                            Text {
                                objectName: "subscriptionCount"
                                text: row.serverCount + Brand.tr("serversSuffix")
                                font.family: Brand.fontFamily
                                font.pixelSize: 12
                                color: row.isActive ? "white" : Brand.secondaryText
                            }
                        }
                        Text {
                            Layout.preferredWidth: 84
                            horizontalAlignment: Text.AlignRight
                            text: row.expiry
                            elide: Text.ElideLeft
                            font.family: Brand.fontFamily
                            font.pixelSize: 12
                            color: row.isActive ? "white" : Brand.secondaryText
                        }
                        ToolButton {
                            objectName: "refreshButton_" + row.subscriptionId
                            Layout.rightMargin: 4
                            enabled: !row.isRefreshing
                            icon.source: row.isRefreshing ? "" : Brand.icon("refresh")
                            icon.color: row.ink
                            ToolTip.visible: hovered && !row.isRefreshing
                            ToolTip.text: Brand.tr("refreshSubscription")
                            onClicked: root.pane.refresh(row.subscriptionId)
                            BusyIndicator {
                                anchors.centerIn: parent
                                width: 22; height: 22
                                running: row.isRefreshing
                                visible: running
                            }
                        }
                    }
                }
            }

            // 2. Add row, or the banner when there is nothing yet.
            Button {
                objectName: "addSubscriptionRow"
                visible: root.pane && root.pane.hasSubscriptions
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: 44
                flat: true
                text: Brand.tr("addSubscription")
                icon.source: Brand.icon("add")
                font.family: Brand.fontFamily
                background: Rectangle { radius: 12; color: "transparent"; border.color: Brand.primary }
                Material.foreground: Brand.primary
                onClicked: root.addSubscription()
            }
            Rectangle {
                objectName: "noSubscriptionBanner"
                visible: root.pane && !root.pane.hasSubscriptions
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: bannerColumn.implicitHeight + 32
                radius: 14
                color: Brand.surface
                border.color: Brand.divider
                ColumnLayout {
                    id: bannerColumn
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
                    spacing: 8
                    Text {
                        text: Brand.tr("noActiveSubscription")
                        font.family: Brand.fontFamily
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: Brand.text
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Brand.tr("subscribeBanner")
                        font.family: Brand.fontFamily
                        font.pixelSize: 13
                        color: Brand.secondaryText
                    }
                    Button {
                        objectName: "haveLinkButton"
                        Layout.fillWidth: true
                        flat: true
                        text: Brand.tr("haveSubscriptionLink")
                        font.family: Brand.fontFamily
                        background: Rectangle { radius: 12; color: "transparent"; border.color: Brand.primary }
                        Material.foreground: Brand.primary
                        onClicked: root.addSubscription()
                    }
                }
            }

            // 3. Measuring.
            RowLayout {
                objectName: "measuringBanner"
                visible: root.pane && root.pane.measuring
                Layout.leftMargin: 16
                spacing: 8
                BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
                Text {
                    text: Brand.tr("measuringServers")
                    font.family: Brand.fontFamily
                    font.pixelSize: 13
                    color: Brand.secondaryText
                }
            }

            // 4. Announcement.
            Rectangle {
                objectName: "announceCard"
                visible: root.pane && root.pane.showAnnounceCard
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: announceColumn.implicitHeight + 24
                radius: 14
                color: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.08)
                ColumnLayout {
                    id: announceColumn
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
                    RowLayout {
                        visible: root.pane && root.pane.announce !== ""
                        spacing: 8
                        IconImage { source: Brand.icon("campaign"); sourceSize: Qt.size(20, 20); color: Brand.primary }
                        Text {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: root.pane ? root.pane.announce : ""
                            font.family: Brand.fontFamily
                            font.pixelSize: 13
                            color: Brand.text
                        }
                    }
                    Button {
                        objectName: "supportLink"
                        visible: root.pane && root.pane.supportUrl !== ""
                        flat: true
                        text: Brand.tr("telegramSupport")
                        icon.source: Brand.icon("support")
                        font.family: Brand.fontFamily
                        Material.foreground: Brand.primary
                        onClicked: Qt.openUrlExternally(root.pane.supportUrl)
                    }
                }
            }

            // 5. Search.
            TextField {
                objectName: "searchField"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                placeholderText: Brand.tr("search")
                leftPadding: 40
                font.family: Brand.fontFamily
                text: root.servers ? root.servers.searchText : ""
                onTextEdited: root.servers.searchText = text
                IconImage {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 12
                    source: Brand.icon("search")
                    sourceSize: Qt.size(20, 20)
                    color: Brand.secondaryText
                }
            }

            // 6. Automatic selection.
            Text {
                Layout.leftMargin: 16
                text: Brand.tr("selectedServer")
                font.family: Brand.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Brand.secondaryText
            }
            ServerTile {
                objectName: "autoSelectTile"
                Layout.fillWidth: true
                auto: true
                title: Brand.tr("autoSelect")
                subtitle: root.pane && root.pane.selectionMode === "routing" ? Brand.tr("routing") : Brand.tr("fastest")
                selected: root.pane ? root.pane.autoSelected : true
                onClicked: root.pane.selectAuto()
            }

            // 7. Routing or fastest, for subscriptions with their own routing.
            ColumnLayout {
                objectName: "modeToggleBlock"
                visible: root.pane && root.pane.showModeToggle
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                SegmentedToggle {
                    objectName: "modeToggle"
                    Layout.fillWidth: true
                    options: [ { value: "routing", label: Brand.tr("routing") },
                               { value: "fastest", label: Brand.tr("fastest") } ]
                    selected: root.pane ? root.pane.selectionMode : ""
                    onActivated: (value) => root.pane.setSelectionMode(value)
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: Brand.tr("routedSubscriptionNote")
                    font.family: Brand.fontFamily
                    font.pixelSize: 12
                    color: Brand.secondaryText
                }
            }

            // 8. Servers.
            Text {
                Layout.leftMargin: 16
                text: Brand.tr("allServers")
                font.family: Brand.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Brand.secondaryText
            }
            Repeater {
                model: root.servers
                delegate: ServerTile {
                    required property string serverId
                    required property string displayName
                    required property string flagCode
                    required property string flagSource
                    required property int pingMs
                    required property string pingColor
                    required property bool isBalanced
                    required property bool isSelected
                    objectName: "serverTile_" + serverId
                    Layout.fillWidth: true
                    auto: flagCode === ""
                    code: flagCode
                    source: flagSource
                    title: displayName
                    ping: pingMs
                    pingTint: pingColor
                    balanced: isBalanced
                    selected: isSelected
                    onClicked: root.pane.selectServer(serverId)
                }
            }
            Item { implicitHeight: 16 }
        }
    }

    // One tile of the selection: badge, title, latency, check mark or chevron.
    component ServerTile: AbstractButton {
        id: tile
        property bool auto: false
        property string code: ""
        property url source: ""
        property string title: ""
        property string subtitle: ""
        // Absent for the automatic tile.
        property int ping: -3
        property string pingTint: ""
        property bool balanced: false
        property bool selected: false
        implicitHeight: 60
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        background: Rectangle {
            radius: 12
            color: tile.hovered ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.06) : "transparent"
        }
        contentItem: RowLayout {
            spacing: 12
            FlagCircle {
                Layout.leftMargin: 8
                auto: tile.auto
                flagCode: tile.code
                flagSource: tile.source
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "tileTitle"
                    Layout.fillWidth: true
                    text: tile.title
                    elide: Text.ElideRight
                    font.family: Brand.fontFamily
                    font.pixelSize: 15
                    color: Brand.text
                }
                Text {
                    objectName: "tileSubtitle"
                    visible: tile.subtitle !== ""
                    text: tile.subtitle
                    font.family: Brand.fontFamily
                    font.pixelSize: 12
                    color: Brand.secondaryText
                }
            }
            IconImage {
                objectName: "balancedInfo"
                visible: tile.balanced && tile.ping >= 0
                source: Brand.icon("info")
                sourceSize: Qt.size(16, 16)
                color: Brand.secondaryText
                HoverHandler { id: infoHover }
                ToolTip.visible: infoHover.hovered
                ToolTip.text: Brand.tr("balancedProfileNote")
            }
            Text {
                objectName: "tilePing"
                visible: tile.ping >= -2
                text: tile.ping >= 0 ? tile.ping + " ms"
                      : tile.ping === -1 ? Brand.tr("pendingLatency") : Brand.tr("unavailable")
                color: tile.pingTint !== "" ? tile.pingTint : Brand.secondaryText
                font.family: Brand.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Item {
                Layout.rightMargin: 8
                implicitWidth: 22; implicitHeight: 22
                Rectangle {
                    objectName: "checkMark"
                    anchors.fill: parent
                    visible: tile.selected
                    radius: width / 2
                    color: Brand.primary
                    IconImage { anchors.centerIn: parent; source: Brand.icon("check"); sourceSize: Qt.size(14, 14); color: "white" }
                }
                IconImage {
                    anchors.centerIn: parent
                    visible: !tile.selected
                    source: Brand.icon("chevron_right")
                    sourceSize: Qt.size(18, 18)
                    color: Brand.secondaryText
                }
            }
        }
    }
}
