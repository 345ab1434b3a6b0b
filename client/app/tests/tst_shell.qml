import QtQuick
import QtQuick.Controls
import QtTest
import "../qml"
import "../qml/components"

// The navigation shell at the widths where its form factor changes, selection by tap, the
// texts of both languages, and a theme switch while the shell is open.
Item {
    id: top
    width: 1100
    height: 700
    visible: true

    RootShell { id: shell; anchors.fill: parent }

    TestCase {
        name: "Shell"
        when: windowShown

        function visibleChild(name) {
            const item = findChild(shell, name)
            verify(item !== null, name + " exists")
            return item
        }
        function shownAt(item) {
            for (let i = item; i; i = i.parent) if (!i.visible) return false
            return true
        }

        function init() {
            shell.selectedIndex = 0
            services.locale.setLanguage("")
            services.theme.setThemeModeName("light")
        }

        function test_formFactorByWidth_data() {
            return [
                { tag: "599 phone", width: 599, bar: true, rail: 0 },
                { tag: "600 narrow rail", width: 600, bar: false, rail: 80 },
                { tag: "1023 narrow rail", width: 1023, bar: false, rail: 80 },
                { tag: "1024 wide rail", width: 1024, bar: false, rail: 224 },
            ]
        }
        function test_formFactorByWidth(data) {
            top.width = data.width
            waitForRendering(shell)
            compare(shownAt(visibleChild("bottomBar")), data.bar)
            const rail = visibleChild("rail")
            compare(shownAt(rail), !data.bar)
            if (data.rail > 0) {
                compare(rail.width, data.rail)
                compare(shownAt(visibleChild("brandName")), data.rail === 224)
                compare(visibleChild("railAddSubscription").text, data.rail === 224 ? "Add subscription" : "")
            } else {
                compare(visibleChild("bottomBar").height, 64)
            }
        }

        function test_tapSelectsDestination_data() {
            return [ { tag: "phone", width: 599, prefix: "bottomItem_" },
                     { tag: "desktop", width: 1024, prefix: "railItem_" } ]
        }
        function test_tapSelectsDestination(data) {
            top.width = data.width
            waitForRendering(shell)
            mouseClick(visibleChild(data.prefix + "settings"))
            compare(shell.selectedIndex, 1)
            verify(findChild(shell, "settingsPage") !== null)
            mouseClick(visibleChild(data.prefix + "home"))
            compare(shell.selectedIndex, 0)
            verify(findChild(shell, "homePage") !== null)
        }

        function test_titlesFollowLanguage_data() {
            return [ { tag: "system German falls back to English", lang: "", settings: "Settings" },
                     { tag: "en", lang: "en", settings: "Settings" },
                     { tag: "ru", lang: "ru", settings: "Настройки" } ]
        }
        function test_titlesFollowLanguage(data) {
            top.width = 1024
            verify(services.locale.setLanguage(data.lang))
            compare(visibleChild("headerTitle").text, "Keelhaven VPN")
            compare(visibleChild("railItem_settings").text, data.settings)
            shell.selectedIndex = 1
            compare(visibleChild("headerTitle").text, data.settings)
        }

        function test_themeSwitchRecoloursOpenShell() {
            compare(Brand.dark, false)
            verify(services.theme.setThemeModeName("dark"))
            compare(Brand.dark, true)
            // The colours animate over 200 ms to the dark background.
            tryCompare(Brand, "background", Qt.color("#0F1419"), 2000)
            verify(services.theme.setThemeModeName("light"))
            tryCompare(Brand, "background", Qt.color("#F8F9FA"), 2000)
        }

        function test_addSubscriptionOpensImportSheet() {
            top.width = 1024
            const sheet = visibleChild("importSheet")
            mouseClick(visibleChild("railAddSubscription"))
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryCompare(sheet, "visible", false)
        }
    }
}
