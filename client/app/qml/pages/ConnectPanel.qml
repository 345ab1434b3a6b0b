import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import "../components"

// The connect panel: statistics, elapsed time, the connect button, the status, the backend
// line, the post-connect warnings, the latency button and (not compact) the selected server.
// Everything comes from `panel` (ConnectPanelModel).
ColumnLayout {
    id: root
    property QtObject panel: services.panel
    property bool compact: false
    signal showMessage(string text)
    signal showError(string text)

    spacing: compact ? 10 : 16

    Connections {
        target: root.panel
        function onMessage(text) { root.showMessage(text) }
        function onErrorDialog(error) { root.showError(error) }
    }

    // Statistics row.
    RowLayout {
        objectName: "statRow"
        Layout.fillWidth: true
        spacing: 8
        Repeater {
            model: [
                { key: "download", icon: "arrow_down", text: root.panel ? root.panel.downloadText : "" },
                { key: "upload", icon: "arrow_up", text: root.panel ? root.panel.uploadText : "" },
                { key: "latency", icon: "timer", text: root.panel ? root.panel.latencyText : "" }
            ]
            delegate: Rectangle {
                required property var modelData
                objectName: "stat_" + modelData.key
                property string text: modelData.text
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 64
                radius: 12
                color: Brand.surface
                Column {
                    anchors.centerIn: parent
                    spacing: 4
                    IconImage {
                        anchors.horizontalCenter: parent.horizontalCenter
                        source: Brand.icon(modelData.icon)
                        sourceSize: Qt.size(18, 18)
                        color: Brand.primary
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.text
                        font.family: Brand.fontFamily
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Brand.text
                    }
                }
            }
        }
    }

    Text {
        objectName: "elapsed"
        Layout.alignment: Qt.AlignHCenter
        text: root.panel ? root.panel.elapsed : ""
        font.family: Brand.fontFamily
        font.pixelSize: root.compact ? 32 : 56
        font.bold: true
        color: root.panel && root.panel.connected ? Brand.text : Brand.secondaryText
    }

    ConnectButton {
        objectName: "connectButton"
        Layout.alignment: Qt.AlignHCenter
        diameter: root.compact ? 110 : 150
        active: root.panel ? root.panel.buttonActive : false
        onClicked: if (root.panel) root.panel.tap()
    }

    Text {
        objectName: "statusLabel"
        Layout.alignment: Qt.AlignHCenter
        text: root.panel ? root.panel.statusText : ""
        font.family: Brand.fontFamily
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: root.panel && root.panel.connected ? Brand.primary : Brand.secondaryText
    }

    Text {
        objectName: "backendLine"
        visible: text !== ""
        Layout.alignment: Qt.AlignHCenter
        text: root.panel ? root.panel.backendLine : ""
        font.family: Brand.fontFamily
        font.pixelSize: 12
        color: Brand.secondaryText
    }

    Rectangle {
        objectName: "connectivityWarning"
        visible: root.panel ? root.panel.connectivityWarning : false
        Layout.fillWidth: true
        implicitHeight: warningRow.implicitHeight + 20
        radius: 10
        color: Qt.rgba(Brand.errorColor.r, Brand.errorColor.g, Brand.errorColor.b, 0.10)
        RowLayout {
            id: warningRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            IconImage { source: Brand.icon("error"); sourceSize: Qt.size(20, 20); color: Brand.errorColor }
            Text {
                Layout.fillWidth: true
                text: Brand.tr("connectedNoTraffic")
                wrapMode: Text.WordWrap
                font.family: Brand.fontFamily
                font.pixelSize: 13
                font.bold: true
                color: Brand.text
            }
        }
    }

    Repeater {
        model: [
            { key: "dnsHealthWarning", icon: "warning", text: root.panel ? root.panel.dnsWarning : "" },
            { key: "dnsSpoofingWarning", icon: "shield_alert", text: root.panel ? root.panel.dnsSpoofingWarning : "" }
        ]
        delegate: RowLayout {
            required property var modelData
            objectName: modelData.key
            property string text: modelData.text
            visible: modelData.text !== ""
            Layout.fillWidth: true
            spacing: 8
            IconImage { source: Brand.icon(modelData.icon); sourceSize: Qt.size(18, 18); color: Brand.errorColor }
            Text {
                Layout.fillWidth: true
                text: modelData.text
                wrapMode: Text.WordWrap
                font.family: Brand.fontFamily
                font.pixelSize: 13
                color: Brand.errorColor
            }
        }
    }

    Button {
        objectName: "pingButton"
        Layout.alignment: Qt.AlignHCenter
        flat: true
        enabled: root.panel ? root.panel.pingEnabled : false
        text: root.panel ? root.panel.pingText : ""
        icon.source: root.panel && root.panel.pinging ? "" : Brand.icon("speed")
        font.family: Brand.fontFamily
        onClicked: root.panel.ping()
        BusyIndicator {
            objectName: "pingSpinner"
            visible: root.panel ? root.panel.pinging : false
            running: visible
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            x: 6
        }
    }

    RowLayout {
        objectName: "selectedServerSummary"
        visible: !root.compact
        Layout.fillWidth: true
        spacing: 12
        Column {
            Layout.fillWidth: true
            Text {
                text: root.panel ? root.panel.summaryCaption : ""
                font.family: Brand.fontFamily
                font.pixelSize: 12
                color: Brand.secondaryText
            }
            Text {
                objectName: "summaryName"
                text: root.panel ? root.panel.summaryName : ""
                font.family: Brand.fontFamily
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Brand.text
            }
        }
        FlagCircle {
            objectName: "summaryFlag"
            auto: root.panel ? root.panel.summaryAuto : true
            flagCode: root.panel ? root.panel.summaryFlagCode : ""
        }
    }
}
