import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import "../components"

// The DNS servers screen: the list with its switches and deletes, and the add sheet. The rules
// (the last enabled entry stays on, built-in entries stay) are the list model's.
Item {
    id: page
    objectName: "dnsSettingsPage"
    Material.accent: Brand.primary
    property QtObject settings: services.settings
    readonly property QtObject dns: settings ? settings.dnsServers : null
    readonly property QtObject form: settings ? settings.dnsForm : null
    signal back()

    property string pendingDeleteId: ""

    Connections {
        target: page.dns
        function onRefused(textKey) { toast.show(Brand.tr(textKey)) }
    }
    Toast { id: toast; objectName: "dnsToast" }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            ToolButton {
                objectName: "dnsBack"
                icon.source: Brand.icon("arrow_back")
                icon.color: Brand.text
                onClicked: page.back()
            }
            Text {
                objectName: "dnsTitle"
                Layout.fillWidth: true
                text: Brand.tr("dnsServers")
                font.family: Brand.fontFamily
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Brand.text
            }
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 0
                Repeater {
                    model: page.dns
                    delegate: ItemDelegate {
                        required property string entryId
                        required property string label
                        required property string detail
                        required property bool entryEnabled
                        required property bool isBuiltin
                        required property bool switchLocked
                        id: row
                        objectName: "dnsRow_" + entryId
                        Layout.fillWidth: true
                        implicitHeight: 64
                        contentItem: RowLayout {
                            spacing: 8
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text { text: row.label; font.family: Brand.fontFamily; font.pixelSize: 15; color: Brand.text; elide: Text.ElideRight; Layout.fillWidth: true }
                                Text { objectName: "dnsDetail"; text: row.detail; font.family: Brand.fontFamily; font.pixelSize: 12; color: Brand.secondaryText }
                            }
                            ToolButton {
                                objectName: "dnsDelete_" + row.entryId
                                visible: !row.isBuiltin
                                icon.source: Brand.icon("delete")
                                icon.color: "#E5484D"
                                ToolTip.visible: hovered
                                ToolTip.text: Brand.tr("delete")
                                onClicked: {
                                    page.pendingDeleteId = row.entryId
                                    deleteDialog.open()
                                }
                            }
                            Switch {
                                objectName: "dnsSwitch_" + row.entryId
                                checked: row.entryEnabled
                                enabled: !row.switchLocked
                                onToggled: {
                                    page.dns.setEnabled(row.entryId, checked)
                                    // A refused change leaves the entry as it was; show that.
                                    checked = Qt.binding(() => row.entryEnabled)
                                }
                            }
                        }
                    }
                }
                Button {
                    objectName: "addDnsServer"
                    Layout.fillWidth: true
                    Layout.margins: 16
                    flat: true
                    text: Brand.tr("addDnsServer")
                    icon.source: Brand.icon("add")
                    font.family: Brand.fontFamily
                    Material.foreground: Brand.primary
                    background: Rectangle { radius: 12; color: "transparent"; border.color: Brand.primary }
                    onClicked: {
                        page.form.reset()
                        addSheet.open()
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDnsDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(parent ? parent.width - 48 : 360, 420)
        title: Brand.tr("deleteDnsServerTitle")
        Label {
            objectName: "deleteDnsQuestion"
            width: parent.width
            wrapMode: Text.Wrap
            font.family: Brand.fontFamily
            text: page.dns && deleteDialog.visible ? services.l10n.deleteDnsServerQuestion(page.dns.labelOf(page.pendingDeleteId)) : ""
        }
        footer: DialogButtonBox {
            Button { objectName: "dnsDeleteCancel"; text: Brand.tr("cancel"); flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "dnsDeleteConfirm"; text: Brand.tr("delete"); flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: page.dns.remove(page.pendingDeleteId)
    }

    BottomSheet {
        id: addSheet
        objectName: "addDnsSheet"
        Connections {
            target: page.form
            function onAccepted() { addSheet.close() }
        }
        contentItem: ColumnLayout {
            spacing: 8
            Text {
                text: Brand.tr("addDnsServer")
                font.family: Brand.fontFamily
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Brand.text
            }
            Text { text: Brand.tr("name"); font.family: Brand.fontFamily; font.pixelSize: 13; color: Brand.text }
            TextField {
                objectName: "dnsName"
                Layout.fillWidth: true
                placeholderText: Brand.tr("dnsNameHint")
                font.family: Brand.fontFamily
                text: page.form ? page.form.name : ""
                onTextEdited: page.form.name = text
                Material.accent: page.form && page.form.nameError !== "" ? "#E5484D" : Brand.primary
            }
            Text {
                objectName: "dnsNameError"
                visible: text !== ""
                text: page.form && page.form.nameError !== "" ? Brand.tr(page.form.nameError) : ""
                font.family: Brand.fontFamily
                font.pixelSize: 12
                color: "#E5484D"
            }
            Text { text: Brand.tr("protocol"); font.family: Brand.fontFamily; font.pixelSize: 13; color: Brand.text }
            SegmentedToggle {
                objectName: "dnsProtocol"
                Layout.fillWidth: true
                options: [ { value: "doh", label: Brand.tr("protocolDoh") },
                           { value: "dot", label: Brand.tr("protocolDot") },
                           { value: "udp", label: Brand.tr("protocolUdp") } ]
                selected: page.form ? page.form.protocol : "doh"
                onActivated: (value) => page.form.protocol = value
            }
            Text { text: Brand.tr("ipAddress"); font.family: Brand.fontFamily; font.pixelSize: 13; color: Brand.text }
            TextField {
                objectName: "dnsIp"
                Layout.fillWidth: true
                placeholderText: Brand.tr("ipAddressHint")
                font.family: Brand.fontFamily
                text: page.form ? page.form.ip : ""
                onTextEdited: page.form.ip = text
            }
            Text {
                objectName: "dnsIpError"
                visible: text !== ""
                text: page.form && page.form.ipError !== "" ? Brand.tr(page.form.ipError) : ""
                font.family: Brand.fontFamily
                font.pixelSize: 12
                color: "#E5484D"
            }
            Text { visible: page.form && page.form.showsHost; text: Brand.tr("serverHostname"); font.family: Brand.fontFamily; font.pixelSize: 13; color: Brand.text }
            TextField {
                objectName: "dnsHost"
                visible: page.form && page.form.showsHost
                Layout.fillWidth: true
                placeholderText: Brand.tr("hostnameHint")
                font.family: Brand.fontFamily
                text: page.form ? page.form.host : ""
                onTextEdited: page.form.host = text
            }
            GradientButton {
                objectName: "dnsAdd"
                Layout.fillWidth: true
                text: Brand.tr("add")
                onClicked: page.form.submit()
            }
        }
    }
}
