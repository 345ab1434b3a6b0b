import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Dialogs
import QtQuick.Layouts
import "../components"

// The import sheet: a subscription URL, share links or a file. Its state and the import are
// the view model's (serverList.importSheet); the sheet closes when the model asks, 700 ms after
// a success.
BottomSheet {
    id: sheet
    objectName: "importSheet"
    Material.accent: Brand.primary

    property QtObject model: services.serverList ? services.serverList.importSheet : null

    height: Math.min(implicitHeight, (parent ? parent.height : 800) * 0.92)

    Connections {
        target: sheet.model
        function onCloseRequested() { if (sheet.opened) sheet.close() }
    }

    FileDialog {
        id: picker
        objectName: "filePicker"
        fileMode: FileDialog.OpenFile
        onAccepted: sheet.model.pickFile(decodeURIComponent(selectedFile.toString().replace(/^file:\/\//, "")))
    }

    function chooseMethod(value) {
        model.method = value
        if (value === "file") picker.open()
    }

    contentItem: Flickable {
        implicitHeight: form.implicitHeight
        contentHeight: form.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: form
            width: parent.width
            spacing: 12

            // 1. Header.
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    objectName: "importClose"
                    icon.source: Brand.icon("close")
                    icon.color: Brand.text
                    onClicked: sheet.close()
                }
                Text {
                    Layout.fillWidth: true
                    text: Brand.tr("addSubscription")
                    font.family: Brand.fontFamily
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: Brand.text
                }
            }

            // 2. Method.
            SegmentedToggle {
                objectName: "importMethod"
                Layout.fillWidth: true
                options: [ { value: "url", label: Brand.tr("methodUrl") },
                           { value: "file", label: Brand.tr("methodFile") } ]
                selected: sheet.model ? sheet.model.method : "url"
                onActivated: (value) => sheet.chooseMethod(value)
            }

            // 3. URL or share links.
            ColumnLayout {
                visible: sheet.model && sheet.model.method === "url"
                Layout.fillWidth: true
                spacing: 4
                Text {
                    text: Brand.tr("subscriptionUrlLabel")
                    font.family: Brand.fontFamily
                    font.pixelSize: 13
                    color: Brand.text
                }
                TextArea {
                    id: urlField
                    objectName: "importUrl"
                    Layout.fillWidth: true
                    // Three to five lines.
                    Layout.minimumHeight: 3 * 20 + topPadding + bottomPadding
                    Layout.maximumHeight: 5 * 20 + topPadding + bottomPadding
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: Brand.fontFamily
                    font.pixelSize: 14
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    placeholderText: "https://provider.example/sub/abc123\nvless://uuid@host:443?security=reality#Name"
                    text: sheet.model ? sheet.model.urlText : ""
                    onTextChanged: if (sheet.model && sheet.model.urlText !== text) sheet.model.urlText = text
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: Brand.tr("pasteHelper")
                    font.family: Brand.fontFamily
                    font.pixelSize: 12
                    color: Brand.secondaryText
                }
                Button {
                    objectName: "pasteChip"
                    flat: true
                    text: Brand.tr("paste")
                    icon.source: Brand.icon("paste")
                    font.family: Brand.fontFamily
                    onClicked: {
                        // The clipboard's text reaches QML through a hidden editor's paste.
                        clipboardReader.text = ""
                        clipboardReader.paste()
                        sheet.model.paste(clipboardReader.text)
                    }
                    TextEdit { id: clipboardReader; visible: false }
                }
            }

            // 4. File.
            AbstractButton {
                objectName: "filePickCard"
                visible: sheet.model && sheet.model.method === "file"
                Layout.fillWidth: true
                implicitHeight: 96
                onClicked: picker.open()
                background: Rectangle { radius: 14; color: "transparent"; border.color: Brand.divider }
                contentItem: ColumnLayout {
                    spacing: 6
                    IconImage {
                        Layout.alignment: Qt.AlignHCenter
                        source: sheet.model && sheet.model.hasFile ? Brand.icon("file") : Brand.icon("upload")
                        sourceSize: Qt.size(28, 28)
                        color: Brand.primary
                    }
                    Text {
                        objectName: "pickedFileName"
                        Layout.alignment: Qt.AlignHCenter
                        visible: sheet.model && sheet.model.hasFile
                        text: sheet.model ? sheet.model.pickedFileName : ""
                        font.family: Brand.fontFamily
                        font.weight: Font.DemiBold
                        color: Brand.text
                    }
                    Text {
                        objectName: "filePickHint"
                        Layout.alignment: Qt.AlignHCenter
                        text: sheet.model && sheet.model.hasFile ? Brand.tr("tapToPickDifferentFile") : Brand.tr("tapToPickFile")
                        font.family: Brand.fontFamily
                        font.pixelSize: 13
                        color: Brand.secondaryText
                    }
                }
            }

            // 5. Display name.
            Text {
                text: Brand.tr("displayNameOptional")
                font.family: Brand.fontFamily
                font.pixelSize: 13
                color: Brand.text
            }
            TextField {
                objectName: "importName"
                Layout.fillWidth: true
                placeholderText: Brand.tr("displayNameHint")
                font.family: Brand.fontFamily
                text: sheet.model ? sheet.model.displayName : ""
                onTextEdited: sheet.model.displayName = text
            }

            // 6. Auto-update, for URLs.
            RowLayout {
                visible: sheet.model && sheet.model.method === "url"
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text { text: Brand.tr("autoUpdate"); font.family: Brand.fontFamily; font.pixelSize: 15; color: Brand.text }
                    Text { text: Brand.tr("autoUpdateSubtitle"); font.family: Brand.fontFamily; font.pixelSize: 12; color: Brand.secondaryText }
                }
                Item { Layout.fillWidth: true }
                Switch {
                    objectName: "importAutoUpdate"
                    checked: sheet.model ? sheet.model.autoUpdate : true
                    onToggled: sheet.model.autoUpdate = checked
                }
            }

            // 7. Outcome.
            Rectangle {
                objectName: "importToast"
                visible: sheet.model && (sheet.model.state === "success" || sheet.model.state === "error")
                readonly property bool ok: sheet.model && sheet.model.state === "success"
                Layout.fillWidth: true
                implicitHeight: toastRow.implicitHeight + 20
                radius: 12
                color: ok ? "#1FB67A" : "#E5484D"
                RowLayout {
                    id: toastRow
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 12 }
                    IconImage {
                        source: parent.parent.ok ? Brand.icon("check") : Brand.icon("info")
                        sourceSize: Qt.size(20, 20)
                        color: "white"
                    }
                    Text {
                        objectName: "importToastText"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: !sheet.model ? ""
                              : sheet.model.state === "success" ? services.l10n.serversImported(sheet.model.importedCount)
                              : sheet.model.errorText
                        font.family: Brand.fontFamily
                        color: "white"
                    }
                }
            }

            // 8. Import.
            ProgressBar {
                objectName: "importProgress"
                visible: sheet.model && sheet.model.state === "fetching"
                indeterminate: true
                Layout.fillWidth: true
            }
            GradientButton {
                objectName: "importButton"
                Layout.fillWidth: true
                implicitHeight: 56
                enabled: sheet.model && sheet.model.canImport
                text: sheet.model && sheet.model.state === "fetching" ? Brand.tr("fetchingServers") : Brand.tr("importSubscription")
                onClicked: sheet.model.startImport()
            }
        }
    }
}
