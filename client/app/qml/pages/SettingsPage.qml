import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import "../components"

// The settings screen: connection switches, the way to the DNS servers, theme, language,
// auto-update interval, about, and "Reset settings". The DNS servers screen is pushed on top.
Item {
    id: page
    objectName: "settingsPage"
    property string formFactor: "desktop"
    property QtObject settings: services.settings
    property QtObject autostart: services.autostart
    Material.accent: Brand.primary

    StackView {
        id: stack
        objectName: "settingsStack"
        anchors.fill: parent
        initialItem: settingsList
    }

    Component {
        id: dnsPage
        DnsSettingsPage {
            settings: page.settings
            onBack: stack.pop()
        }
    }

    // One choice sheet for theme, language and interval: `choices` is a list of
    // {value, label}; `current` the marked value; `chosen(value)` the pick.
    BottomSheet {
        id: choiceSheet
        objectName: "choiceSheet"
        property string kind: ""
        property var choices: []
        property string current: ""
        function show(kind, choices, current) {
            choiceSheet.kind = kind
            choiceSheet.choices = choices
            choiceSheet.current = current
            open()
        }
        contentItem: ColumnLayout {
            spacing: 0
            Repeater {
                model: choiceSheet.choices
                delegate: RadioDelegate {
                    required property var modelData
                    objectName: "choice_" + modelData.value
                    Layout.fillWidth: true
                    text: modelData.label
                    font.family: Brand.fontFamily
                    checked: modelData.value === choiceSheet.current
                    onClicked: {
                        const v = modelData.value
                        if (choiceSheet.kind === "theme") page.settings.setThemeMode(v)
                        else if (choiceSheet.kind === "language") page.settings.setLanguage(v)
                        else if (choiceSheet.kind === "interval") page.settings.setIntervalHours(parseInt(v))
                        choiceSheet.close()
                    }
                }
            }
        }
    }

    function themeLabel(mode) {
        return mode === "dark" ? Brand.tr("dark") : mode === "light" ? Brand.tr("light") : Brand.tr("system")
    }
    function intervalChoices() {
        const out = []
        const hours = page.settings ? page.settings.intervalChoices : []
        for (let i = 0; i < hours.length; ++i)
            out.push({ value: "" + hours[i], label: services.l10n.intervalHours(hours[i]) })
        return out
    }

    component SectionLabel: Text {
        Layout.leftMargin: 20
        Layout.topMargin: 12
        font.family: Brand.fontFamily
        font.pixelSize: 12
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
        color: Brand.secondaryText
    }
    component SettingRow: ItemDelegate {
        id: row
        property string title: ""
        property string subtitle: ""
        property string value: ""
        property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        implicitHeight: subtitle !== "" ? 64 : 52
        contentItem: RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { objectName: "rowTitle"; text: row.title; font.family: Brand.fontFamily; font.pixelSize: 15; color: Brand.text }
                Text {
                    visible: row.subtitle !== ""
                    Layout.fillWidth: true
                    text: row.subtitle
                    elide: Text.ElideRight
                    font.family: Brand.fontFamily
                    font.pixelSize: 12
                    color: Brand.secondaryText
                }
            }
            Text {
                objectName: "rowValue"
                visible: row.value !== ""
                text: row.value
                font.family: Brand.fontFamily
                font.pixelSize: 14
                color: Brand.secondaryText
            }
            Item {
                id: trailingSlot
                // An empty slot takes no room, so that the value sits at the row's end.
                visible: children.length > 0
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }

    Component {
        id: settingsList
        ScrollView {
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 0

                // 1. Profile card.
                RowLayout {
                    Layout.margins: 20
                    spacing: 14
                    Rectangle {
                        width: 48; height: 48; radius: 24
                        gradient: Gradient {
                            GradientStop { position: 0; color: Brand.gradientTop }
                            GradientStop { position: 1; color: Brand.gradientBottom }
                        }
                        IconImage { anchors.centerIn: parent; source: Brand.icon("person"); sourceSize: Qt.size(26, 26); color: "white" }
                    }
                    ColumnLayout {
                        spacing: 2
                        Text { text: Brand.tr("anonymous"); font.family: Brand.fontFamily; font.pixelSize: 16; font.weight: Font.DemiBold; color: Brand.text }
                        Text { text: "Keelhaven VPN"; font.family: Brand.fontFamily; font.pixelSize: 12; color: Brand.secondaryText }
                    }
                }

                // 2. Connection.
                SectionLabel { text: Brand.tr("sectionConnection") }
                SettingRow { title: Brand.tr("protocol"); value: Brand.tr("auto") }
                SettingRow {
                    objectName: "killSwitchRow"
                    title: Brand.tr("killSwitch")
                    subtitle: Brand.tr("blockTrafficIfVpnDrops")
                    trailing: Switch {
                        objectName: "killSwitch"
                        checked: page.settings ? page.settings.killSwitch : false
                        onToggled: page.settings.setKillSwitch(checked)
                    }
                }
                SettingRow {
                    title: Brand.tr("autoSwitchDns")
                    subtitle: Brand.tr("dnsAutoSwitchSubtitle")
                    trailing: Switch {
                        objectName: "dnsAutoSwitch"
                        checked: page.settings ? page.settings.dnsAutoSwitch : true
                        onToggled: page.settings.setDnsAutoSwitch(checked)
                    }
                }
                SettingRow {
                    objectName: "dnsServersRow"
                    title: Brand.tr("dnsServers")
                    value: page.settings ? services.l10n.dnsEnabledCount(page.settings.enabledDnsCount) : ""
                    onClicked: stack.push(dnsPage)
                }
                SettingRow {
                    visible: page.autostart !== null
                    title: "Autostart"
                    trailing: Switch {
                        objectName: "autostartSwitch"
                        checked: page.autostart ? page.autostart.enabled : false
                        onToggled: page.autostart.setEnabled(checked)
                    }
                }

                // 3. Appearance.
                SectionLabel { text: Brand.tr("sectionAppearance") }
                SettingRow {
                    objectName: "themeRow"
                    title: Brand.tr("theme")
                    value: page.themeLabel(page.settings ? page.settings.themeMode : "")
                    onClicked: choiceSheet.show("theme", [
                        { value: "system", label: Brand.tr("system") },
                        { value: "light", label: Brand.tr("light") },
                        { value: "dark", label: Brand.tr("dark") } ], page.settings.themeMode)
                }
                SettingRow {
                    objectName: "languageRow"
                    title: Brand.tr("language")
                    value: page.settings ? page.settings.languageLabel : ""
                    onClicked: choiceSheet.show("language", [
                        { value: "", label: Brand.tr("autoSystem") },
                        { value: "en", label: Brand.tr("languageEnglish") },
                        { value: "ru", label: Brand.tr("languageRussian") } ], page.settings.language)
                }

                // 4. Subscription.
                SectionLabel { text: Brand.tr("sectionSubscription") }
                SettingRow {
                    objectName: "intervalRow"
                    title: Brand.tr("autoUpdateInterval")
                    subtitle: Brand.tr("autoUpdateIntervalSubtitle")
                    value: page.settings ? services.l10n.intervalHours(page.settings.intervalHours) : ""
                    onClicked: choiceSheet.show("interval", page.intervalChoices(), "" + page.settings.intervalHours)
                }

                // 5. About.
                SectionLabel { text: Brand.tr("sectionAbout") }
                SettingRow {
                    title: Brand.tr("telegramSupport")
                    trailing: IconImage { source: Brand.icon("open_in_new"); sourceSize: Qt.size(18, 18); color: Brand.secondaryText }
                }
                SettingRow {
                    title: Brand.tr("about")
                    value: Qt.application.version !== "" ? "v " + Qt.application.version : ""
                }

                // 6. Reset.
                Button {
                    objectName: "resetSettings"
                    Layout.fillWidth: true
                    Layout.margins: 20
                    flat: true
                    text: Brand.tr("resetSettings")
                    icon.source: Brand.icon("refresh")
                    font.family: Brand.fontFamily
                    Material.foreground: "#E5484D"
                    background: Rectangle { radius: 12; color: "transparent"; border.color: "#E5484D" }
                    onClicked: page.settings.resetSettings()
                }
            }
        }
    }
}
