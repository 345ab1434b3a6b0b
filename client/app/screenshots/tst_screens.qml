import QtQuick
import QtQuick.Controls
import QtTest
import "../qml/components"
import "../qml/pages"

// Screenshots of the server list, the import sheet, the settings and the DNS servers screens at
// 599, 600 and 1024 px, in both languages and both themes, written to `screenshotDir`. Each
// picture is checked for its size, the theme's background and that something is drawn on it.
Item {
    id: top
    width: 1024
    height: 760
    visible: true

    Rectangle { id: backdrop; anchors.fill: parent; color: Brand.background }
    Component { id: listComponent; ServerList { anchors.fill: parent; models: fixture.models } }
    Component { id: settingsComponent; SettingsPage { anchors.fill: parent } }
    Component { id: sheetComponent; ImportSheet { model: fixture.models.importSheet } }

    function server(subId, position, name, ping, flag) {
        return { id: subId + "_" + position, displayName: name, flagCode: flag, pingMs: ping,
                 subscriptionId: subId,
                 config: "vless://0b4a7e52-5b0e-4b57-9c0a-6f1f3f1f0a11@h" + position + ".example:443?security=tls#" + name }
    }
    readonly property var subscriptions: [
        { id: "sub_1", name: "Northwind Premium", url: "https://provider.example/sub", autoUpdate: true,
          expiry: "2027-03-31", announce: "Maintenance on Sunday 02:00 UTC", supportUrl: "tg://resolve?domain=northwind",
          servers: [ server("sub_1", 0, "Germany DE Frankfurt", 42, "DE"), server("sub_1", 1, "Sweden Stockholm", 96, "SE"),
                     server("sub_1", 2, "Japan Tokyo", 231, "JP"), server("sub_1", 3, "Backup", -2, ""),
                     server("sub_1", 4, "Netherlands", -1, "NL") ] },
        { id: "sub_2", name: "Office", url: "", autoUpdate: false, expiry: "Unknown",
          servers: [ server("sub_2", 0, "Office gateway", 12, "ZZ") ] } ]

    TestCase {
        name: "Screens"
        when: windowShown

        function shoot(item, name, width, dark) {
            waitForRendering(item)
            wait(300)  // theme colours animate
            const image = grabImage(top)
            compare(image.width, width)
            // The top left corner shows the theme's background.
            compare(Qt.colorEqual(image.pixel(1, 1), dark ? "#0F1419" : "#F8F9FA"), true,
                    name + " background")
            // Something is drawn: a sampled row across the upper part is not all background.
            let drawn = 0
            for (let x = 0; x < width; x += 3)
                for (let y = 10; y < 400; y += 7)
                    if (!Qt.colorEqual(image.pixel(x, y), image.pixel(1, 1))) ++drawn
            verify(drawn > 50, name + " has content (" + drawn + ")")
            if (screenshotDir !== "") image.save(screenshotDir + "/" + name + ".png")
        }

        function test_screens_data() {
            const rows = []
            for (const width of [599, 600, 1024])
                for (const lang of ["en", "ru"])
                    for (const theme of ["light", "dark"])
                        rows.push({ tag: width + "-" + lang + "-" + theme, width: width, lang: lang, theme: theme })
            return rows
        }
        function test_screens(data) {
            top.width = data.width
            services.locale.setLanguage(data.lang)
            services.theme.setThemeModeName(data.theme)
            const dark = data.theme === "dark"
            const suffix = data.width + "-" + data.lang + "-" + data.theme

            fixture.start(top.subscriptions, "sub_1")
            fixture.models.pane.selectServer("sub_1_1")
            const list = createTemporaryObject(listComponent, top)
            shoot(list, "server-list-" + suffix, data.width, dark)

            const sheet = createTemporaryObject(sheetComponent, top)
            sheet.open()
            tryCompare(sheet, "opened", true)
            shoot(list, "import-sheet-" + suffix, data.width, dark)
            sheet.close()
            tryCompare(sheet, "visible", false)
            list.destroy()

            const settings = createTemporaryObject(settingsComponent, top)
            shoot(settings, "settings-" + suffix, data.width, dark)
            mouseClick(findChild(settings, "dnsServersRow"))
            tryCompare(findChild(settings, "settingsStack"), "busy", false)
            shoot(settings, "dns-servers-" + suffix, data.width, dark)
            settings.destroy()
        }

        function cleanupTestCase() {
            services.locale.setLanguage("")
            services.theme.setThemeModeName("light")
        }
    }
}
