import QtQuick
import QtQuick.Controls
import QtTest
import "../qml/components"
import "../qml/pages"

// The settings and DNS servers screens on the real settings state (an in-memory store shared
// with the language and the theme): the rows, the choice sheets, the DNS rules, the add form's
// messages, the delete question and the reset.
Item {
    id: top
    width: 800
    height: 900
    visible: true

    Component { id: pageComponent; SettingsPage { anchors.fill: parent } }

    TestCase {
        name: "Settings"
        when: windowShown

        property var page: null

        function child(name) {
            const item = findChild(page, name)
            verify(item !== null, name + " exists")
            return item
        }
        function overlayChild(name) {
            const item = findChild(Overlay.overlay, name)
            verify(item !== null, name + " exists")
            return item
        }
        function rowValue(rowName) { return findChild(child(rowName), "rowValue").text }

        function init() {
            services.settings.resetSettings()
            services.locale.setLanguage("en")
            page = createTemporaryObject(pageComponent, top)
            waitForRendering(page)
        }

        function test_rowsShowCurrentValues() {
            compare(rowValue("dnsServersRow"), "3 enabled")
            compare(rowValue("themeRow"), "System")
            compare(rowValue("languageRow"), "English")
            compare(rowValue("intervalRow"), "24h")
            compare(child("killSwitch").checked, false)
            compare(child("dnsAutoSwitch").checked, true)
            mouseClick(child("killSwitch"))
            compare(services.settings.killSwitch, true)
        }

        function test_languageSheet() {
            mouseClick(child("languageRow"))
            const sheet = findChild(page, "choiceSheet")
            tryCompare(sheet, "opened", true)
            verify(overlayChild("choice_en").checked)
            mouseClick(overlayChild("choice_ru"))
            tryCompare(sheet, "visible", false)
            compare(rowValue("languageRow"), "Русский")
            compare(findChild(child("themeRow"), "rowTitle").text, "Тема")
            compare(rowValue("intervalRow"), "24 ч")

            mouseClick(child("languageRow"))
            tryCompare(sheet, "opened", true)
            mouseClick(overlayChild("choice_"))
            tryCompare(sheet, "visible", false)
            compare(services.locale.language, "")
            compare(rowValue("languageRow"), "Auto")
        }

        function test_themeSheetSwitchesTheme() {
            mouseClick(child("themeRow"))
            const sheet = findChild(page, "choiceSheet")
            tryCompare(sheet, "opened", true)
            mouseClick(overlayChild("choice_dark"))
            tryCompare(sheet, "visible", false)
            compare(Brand.dark, true)
            compare(rowValue("themeRow"), "Dark")
        }

        function test_intervalSheetMarksOnlyAKnownValue() {
            services.settings.setIntervalHours(36)
            mouseClick(child("intervalRow"))
            const sheet = findChild(page, "choiceSheet")
            tryCompare(sheet, "opened", true)
            for (const h of ["6", "12", "24", "48"]) compare(overlayChild("choice_" + h).checked, false)
            mouseClick(overlayChild("choice_12"))
            tryCompare(sheet, "visible", false)
            compare(services.settings.intervalHours, 12)
            compare(rowValue("intervalRow"), "12h")
        }

        function openDns() {
            mouseClick(child("dnsServersRow"))
            const dns = findChild(page, "dnsSettingsPage")
            verify(dns !== null)
            tryCompare(child("settingsStack"), "busy", false)
            waitForRendering(dns)
            return dns
        }

        function test_dnsLastSwitchLockedAndNoBuiltinDelete() {
            const dns = openDns()
            compare(findChild(dns, "dnsTitle").text, "DNS servers")
            verify(!findChild(dns, "dnsDelete_builtin-google").visible)
            mouseClick(findChild(dns, "dnsSwitch_builtin-google"))
            mouseClick(findChild(dns, "dnsSwitch_builtin-cloudflare"))
            compare(services.settings.enabledDnsCount, 1)
            compare(findChild(dns, "dnsSwitch_builtin-quad9").enabled, false)
            mouseClick(findChild(dns, "dnsBack"))
            tryCompare(child("settingsStack"), "depth", 1)
            compare(rowValue("dnsServersRow"), "1 enabled")
        }

        function test_addSheetValidationAndDelete() {
            const dns = openDns()
            mouseClick(findChild(dns, "addDnsServer"))
            const sheet = findChild(dns, "addDnsSheet")
            tryCompare(sheet, "opened", true)
            compare(findChild(sheet.contentItem, "dnsHost").visible, true)
            mouseClick(findChild(sheet.contentItem, "dnsAdd"))
            compare(findChild(sheet.contentItem, "dnsNameError").text, "Enter a name for this server")
            compare(findChild(sheet.contentItem, "dnsIpError").text, "An IP address is required")

            mouseClick(findChild(sheet.contentItem, "dnsName"))
            keyClick(Qt.Key_H); keyClick(Qt.Key_O); keyClick(Qt.Key_M); keyClick(Qt.Key_E)
            compare(findChild(sheet.contentItem, "dnsNameError").text, "")
            mouseClick(findChild(sheet.contentItem, "dnsIp"))
            keyClick(Qt.Key_9); keyClick(Qt.Key_Period); keyClick(Qt.Key_9)
            mouseClick(findChild(sheet.contentItem, "dnsAdd"))
            compare(findChild(sheet.contentItem, "dnsIpError").text, "Enter a valid IPv4 or IPv6 address")
            compare(sheet.opened, true)

            mouseClick(findChild(findChild(sheet.contentItem, "dnsProtocol"), "segment_udp"))
            compare(findChild(sheet.contentItem, "dnsHost").visible, false)
            services.settings.dnsForm.ip = "9.9.9.10"
            mouseClick(findChild(sheet.contentItem, "dnsAdd"))
            tryCompare(sheet, "visible", false)
            compare(services.settings.dnsServers.count, 4)
            waitForRendering(dns)

            // The custom entry has a delete button that asks first.
            let deleteButton = null
            for (let i = 0; i < 4 && !deleteButton; ++i) {
                const id = services.settings.dnsServers.data(services.settings.dnsServers.index(i, 0), 257)
                if (id.startsWith("custom-")) deleteButton = findChild(dns, "dnsDelete_" + id)
            }
            verify(deleteButton !== null && deleteButton.visible)
            compare(findChild(deleteButton.parent, "dnsDetail").text, "UDP · 9.9.9.10")
            mouseClick(deleteButton)
            const dialog = findChild(dns, "deleteDnsDialog")
            tryCompare(dialog, "opened", true)
            compare(overlayChild("deleteDnsQuestion").text, '"home" will be removed from the list.')
            mouseClick(overlayChild("dnsDeleteCancel"))
            tryCompare(dialog, "visible", false)
            compare(services.settings.dnsServers.count, 4)
            mouseClick(deleteButton)
            tryCompare(dialog, "opened", true)
            mouseClick(overlayChild("dnsDeleteConfirm"))
            tryCompare(services.settings.dnsServers, "count", 3)
        }

        function test_resetRestoresDefaults() {
            services.settings.setKillSwitch(true)
            services.settings.setThemeMode("dark")
            services.settings.setLanguage("ru")
            services.settings.setIntervalHours(6)
            mouseClick(child("resetSettings"))
            compare(services.settings.killSwitch, false)
            compare(services.settings.themeMode, "system")
            compare(services.settings.language, "")
            compare(services.settings.intervalHours, 24)
            compare(rowValue("dnsServersRow"), "3 enabled")
        }
    }
}
