import QtQuick
import QtQuick.Controls
import QtTest
import "../qml/components"
import "../qml/pages"

// The server list and the import sheet on a real subscription provider with stored
// subscriptions: banners, taps, the delete confirmation, the search, the mode toggle, and
// imports that fail and succeed.
Item {
    id: top
    width: 800
    height: 900
    visible: true

    property var list: null
    property var sheet: null

    Component { id: listComponent; ServerList { anchors.fill: parent; models: fixture.models } }
    Component { id: sheetComponent; ImportSheet { model: fixture.models.importSheet } }

    function server(subId, position, name, ping, flag, config) {
        return { id: subId + "_" + position, displayName: name, flagCode: flag || "",
                 pingMs: ping, subscriptionId: subId,
                 config: config || ("vless://0b4a7e52-5b0e-4b57-9c0a-6f1f3f1f0a11@h" + position + ".example:443?security=tls#" + name) }
    }
    function subscription(id, name, servers, extra) {
        const s = { id: id, name: name, url: "", autoUpdate: false, expiry: "Unknown", servers: servers }
        for (const k in (extra || {})) s[k] = extra[k]
        return s
    }
    readonly property string routedConfig: '{"remarks":"R","outbounds":[{"protocol":"freedom"}],"routing":{"balancers":[{"tag":"b"}]}}'

    TestCase {
        name: "ServerList"
        when: windowShown

        function child(name) {
            const item = findChild(top.list, name)
            verify(item !== null, name + " exists")
            return item
        }
        function shown(item) {
            for (let i = item; i; i = i.parent) if (!i.visible) return false
            return true
        }
        function overlayChild(name) {
            const item = findChild(Overlay.overlay, name)
            verify(item !== null, name + " exists")
            return item
        }

        function start(subscriptions, activeId) {
            fixture.start(subscriptions, activeId || "")
            if (top.list) top.list.destroy()
            top.list = createTemporaryObject(listComponent, top)
            waitForRendering(top.list)
        }

        function init() {
            services.locale.setLanguage("en")
        }

        function test_emptyShowsBannerSearchAndAutoSelect() {
            start([])
            verify(shown(child("noSubscriptionBanner")))
            verify(!shown(child("addSubscriptionRow")))
            verify(shown(child("searchField")))
            verify(shown(child("autoSelectTile")))
            verify(shown(findChild(child("autoSelectTile"), "checkMark")))
            verify(!shown(child("modeToggleBlock")))
            compare(top.list.servers.count, 0)
            compare(findChild(child("autoSelectTile"), "tileSubtitle").text, "Fastest")
        }

        function test_bannerButtonOpensImport() {
            start([])
            let asked = 0
            top.list.addSubscription.connect(function() { asked++ })
            mouseClick(child("haveLinkButton"))
            compare(asked, 1)
        }

        function test_tapsSelectServerAndSubscription() {
            start([subscription("sub_1", "Alpha", [server("sub_1", 0, "Germany DE", 40, "DE"),
                                                  server("sub_1", 1, "Sweden", 120)]),
                   subscription("sub_2", "Beta", [server("sub_2", 0, "Beta one", -2)])], "sub_1")
            verify(shown(child("addSubscriptionRow")))
            verify(!shown(child("noSubscriptionBanner")))
            compare(findChild(child("subscriptionRow_sub_1"), "subscriptionCount").text, "2 servers")

            mouseClick(child("serverTile_sub_1_1"))
            verify(shown(findChild(child("serverTile_sub_1_1"), "checkMark")))
            verify(!shown(findChild(child("autoSelectTile"), "checkMark")))
            compare(findChild(child("serverTile_sub_1_1"), "tilePing").text, "120 ms")
            compare(findChild(child("serverTile_sub_1_1"), "tilePing").color, Qt.color("#FFB020"))
            mouseClick(child("autoSelectTile"))
            verify(shown(findChild(child("autoSelectTile"), "checkMark")))

            mouseClick(child("subscriptionRow_sub_2"))
            compare(fixture.provider.activeId, "sub_2")
            const ping = findChild(child("serverTile_sub_2_0"), "tilePing")
            compare(ping.text, "Unavailable")
            compare(ping.color, Qt.color("#E5484D"))
        }

        function test_searchHidesOtherServers() {
            start([subscription("sub_1", "Alpha", [server("sub_1", 0, "Germany DE", 40),
                                                  server("sub_1", 1, "Sweden", 50),
                                                  server("sub_1", 2, "France", 60)])], "sub_1")
            const field = child("searchField")
            mouseClick(field)
            keyClick(Qt.Key_D)
            keyClick(Qt.Key_E)
            compare(top.list.servers.count, 2)
            verify(findChild(top.list, "serverTile_sub_1_2") === null)
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            compare(top.list.servers.count, 3)
        }

        function test_menuDeleteAsksFirst() {
            start([subscription("sub_1", "Alpha", [server("sub_1", 0, "A", 40)])], "sub_1")
            const row = child("subscriptionRow_sub_1")
            mouseClick(row, 40, 20, Qt.RightButton)
            const menu = overlayChild("menuDelete")
            tryCompare(findChild(top.list, "subscriptionMenu"), "opened", true)
            mouseClick(menu)
            const dialog = findChild(top.list, "deleteSubscriptionDialog")
            tryCompare(dialog, "opened", true)
            compare(overlayChild("deleteSubscriptionQuestion").text,
                    'Delete "Alpha"? Its servers will be removed too.')
            mouseClick(overlayChild("deleteCancel"))
            tryCompare(dialog, "visible", false)
            compare(top.list.rows.count, 1)

            mousePress(row)
            wait(1200)
            mouseRelease(row)
            tryCompare(dialog, "opened", true)
            mouseClick(overlayChild("deleteConfirm"))
            tryCompare(top.list.rows, "count", 0)
            verify(shown(child("noSubscriptionBanner")))
        }

        function test_russianDeleteQuestion() {
            services.locale.setLanguage("ru")
            start([subscription("sub_1", "Альфа", [server("sub_1", 0, "A", 40)])], "sub_1")
            top.list.askDelete("sub_1")
            tryCompare(findChild(top.list, "deleteSubscriptionDialog"), "opened", true)
            compare(overlayChild("deleteSubscriptionQuestion").text,
                    "Удалить «Альфа»? Её серверы тоже будут удалены.")
            findChild(top.list, "deleteSubscriptionDialog").close()
        }

        function test_modeToggleForRoutedSubscription() {
            start([subscription("sub_1", "Routed", [server("sub_1", 0, "R", -1, "", top.routedConfig),
                                                    server("sub_1", 1, "Plain", 30)])], "sub_1")
            verify(shown(child("modeToggleBlock")))
            compare(findChild(child("autoSelectTile"), "tileSubtitle").text, "Routing")
            mouseClick(findChild(child("modeToggle"), "segment_fastest"))
            compare(top.list.pane.selectionMode, "fastest")
            compare(findChild(child("autoSelectTile"), "tileSubtitle").text, "Fastest")
        }

        function test_announceCardWithSupportLink() {
            start([subscription("sub_1", "Alpha", [server("sub_1", 0, "A", 40)],
                                { announce: "Maintenance tonight", supportUrl: "tg://resolve?domain=help" })], "sub_1")
            verify(shown(child("announceCard")))
            verify(shown(child("supportLink")))
            compare(child("supportLink").text, "Telegram support")
        }

        function test_refreshFailureShowsMessage() {
            start([subscription("sub_1", "Alpha", [server("sub_1", 0, "A", 40)],
                                { url: "http://127.0.0.1:9/sub" })], "sub_1")
            mouseClick(child("refreshButton_sub_1"))
            const toast = findChild(top.list, "serverListToast")
            tryCompare(toast, "opened", true, 5000)
            verify(toast.message.startsWith("Failed to refresh subscription: Exception: "), toast.message)
            toast.close()
        }
    }

    TestCase {
        name: "ImportSheet"
        when: windowShown

        function child(name) {
            const item = findChild(top.sheet, name)
            verify(item !== null, name + " exists")
            return item
        }
        function openSheet() {
            fixture.start([], "")
            top.sheet = createTemporaryObject(sheetComponent, top)
            top.sheet.open()
            tryCompare(top.sheet, "opened", true)
        }
        function init() { services.locale.setLanguage("en") }

        function test_buttonNeedsText() {
            openSheet()
            const button = child("importButton")
            compare(button.enabled, false)
            compare(button.text, "Import subscription")
            mouseClick(child("importUrl"))
            keyClick(Qt.Key_Space)
            compare(button.enabled, false)
            keyClick(Qt.Key_A)
            compare(button.enabled, true)
            compare(child("importAutoUpdate").checked, true)
        }

        function test_unreachableUrlKeepsSheetOpen() {
            openSheet()
            top.sheet.model.urlText = "http://127.0.0.1:9/sub"
            mouseClick(child("importButton"))
            tryCompare(top.sheet.model, "state", "error", 5000)
            verify(child("importToast").visible)
            verify(child("importToastText").text.startsWith("Exception: "), child("importToastText").text)
            compare(child("importButton").enabled, true)
            wait(800)
            compare(top.sheet.opened, true)
            top.sheet.close()
        }

        function test_successClosesSheet_data() {
            return [ { tag: "en 1", lang: "en", count: 1, text: "1 server imported" },
                     { tag: "en 2", lang: "en", count: 2, text: "2 servers imported" },
                     { tag: "ru 1", lang: "ru", count: 1, text: "Импортирован 1 сервер" },
                     { tag: "ru 2", lang: "ru", count: 2, text: "Импортировано 2 сервера" },
                     { tag: "ru 5", lang: "ru", count: 5, text: "Импортировано 5 серверов" },
                     { tag: "ru 21", lang: "ru", count: 21, text: "Импортирован 21 сервер" } ]
        }
        function test_successClosesSheet(data) {
            services.locale.setLanguage(data.lang)
            openSheet()
            const links = []
            for (let i = 0; i < data.count; ++i)
                links.push("vless://0b4a7e52-5b0e-4b57-9c0a-6f1f3f1f0a11@h" + i + ".example:443?security=tls#S" + i)
            // Share links pasted in the field import without a fetch.
            top.sheet.model.urlText = links.join("\n")
            mouseClick(child("importButton"))
            tryCompare(top.sheet.model, "state", "success", 5000)
            compare(child("importToastText").text, data.text)
            tryCompare(top.sheet, "visible", false, 3000)
        }

        function test_fileMethodShowsCard() {
            openSheet()
            top.sheet.model.method = "file"
            verify(child("filePickCard").visible)
            compare(child("filePickHint").text, "Tap to pick a subscription file")
            compare(child("importButton").enabled, false)
            compare(child("importAutoUpdate").visible, false)
            top.sheet.close()
        }
    }
}
