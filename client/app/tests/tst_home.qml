import QtQuick
import QtQuick.Controls
import QtTest
import "../qml/pages"
import "../qml/components"

// The home screen with a faked daemon side: the button's states, the labels and warnings,
// taps, the latency button and the error dialog with Copy.
Item {
    id: top
    width: 1024
    height: 760
    visible: true

    HomePage { id: home; anchors.fill: parent; formFactor: "desktop" }

    TestCase {
        name: "Home"
        when: windowShown

        function child(name) {
            const item = findChild(home, name)
            verify(item !== null, name + " exists")
            return item
        }
        function shown(item) {
            for (let i = item; i && i !== top; i = i.parent) if (!i.visible) return false
            return true
        }

        function init() {
            fakeHome.reset()
            services.locale.setLanguage("")
            const dialog = child("errorDialog")
            if (dialog.opened) dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function test_buttonAndStatus_data() {
            return [
                { tag: "disconnected", status: "disconnected", off: false, label: "Disconnected", active: false },
                { tag: "connecting", status: "connecting", off: false, label: "Connecting…", active: true },
                { tag: "connected", status: "connected", off: false, label: "Connected", active: true },
                { tag: "disconnecting", status: "connected", off: true, label: "Disconnecting…", active: true },
                { tag: "error", status: "error", off: false, label: "Connection error", active: false },
            ]
        }
        function test_buttonAndStatus(data) {
            fakeHome.setStatus(data.status, data.off)
            compare(child("statusLabel").text, data.label)
            compare(child("connectButton").active, data.active)
            compare(child("connectButton").enabled, true)
            compare(child("stat_latency").text, data.status === "connected" ? "—" : "0 ms")
        }

        function test_warningsWhileConnected_data() {
            return [
                { tag: "healthy", c: "ok", d: "healthy", x: "ok", conn: false, dns: "", spoof: false },
                { tag: "slow dns", c: "ok", d: "slow", x: "ok", conn: false, dns: "DNS resolution through this server is slow", spoof: false },
                { tag: "all", c: "failed", d: "failed", x: "certificateInvalid", conn: true, dns: "DNS isn't resolving through this server", spoof: true },
            ]
        }
        function test_warningsWhileConnected(data) {
            fakeHome.setStatus("connected")
            fakeHome.setChecks(data.c, data.d, data.x)
            compare(shown(child("connectivityWarning")), data.conn)
            compare(shown(child("dnsHealthWarning")), data.dns !== "")
            compare(child("dnsHealthWarning").text, data.dns)
            compare(shown(child("dnsSpoofingWarning")), data.spoof)
            compare(shown(child("backendLine")), false)
            fakeHome.setBackend("proxy-1", 35)
            compare(child("backendLine").text, "Backend: proxy-1 · 35 ms")
            compare(child("stat_latency").text, "35 ms")
        }

        function test_tapWithoutServerShowsMessage() {
            mouseClick(child("connectButton"))
            const toast = child("toast")
            tryCompare(toast, "opened", true)
            compare(toast.message, "Select a server first")
            compare(fakeHome.calls, [])
        }

        function test_failedConnectOpensErrorDialogWithCopy() {
            fakeHome.setServers(2, false)
            fakeHome.failConnectWith("Cannot connect to keelhaven_daemon: is the service running?")
            mouseClick(child("connectButton"))
            compare(fakeHome.calls, ["connect:2"])
            const dialog = child("errorDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Connection error")
            compare(findChild(dialog.contentItem, "errorText").text,
                    "Cannot connect to keelhaven_daemon: is the service running?")
            mouseClick(findChild(dialog.footer, "copyButton"))
            tryCompare(child("toast"), "message", "Copied to clipboard")
            compare(dialog.opened, true)
            mouseClick(findChild(dialog.footer, "okButton"))
            tryCompare(dialog, "visible", false)
        }

        function test_tapWhileUpDisconnects() {
            fakeHome.setServers(1, false)
            fakeHome.setStatus("connected")
            mouseClick(child("connectButton"))
            compare(fakeHome.calls, ["disconnect"])
        }

        function test_pingButton() {
            const ping = child("pingButton")
            compare(ping.enabled, false)
            fakeHome.setServers(3, true)
            compare(ping.enabled, false)
            compare(ping.text, "Pinging…")
            compare(shown(child("pingSpinner")), true)
            fakeHome.setServers(3, false)
            compare(ping.enabled, true)
            compare(ping.text, "Ping")
            compare(shown(child("pingSpinner")), false)
            mouseClick(ping)
            compare(fakeHome.calls, ["pingAll"])
        }

        function test_summaryAndRussian() {
            fakeHome.setStatus("connected")
            compare(child("summaryName").text, "Auto-select")
            compare(child("summaryFlag").auto, true)
            verify(services.locale.setLanguage("ru"))
            compare(child("summaryName").text, "Авто-выбор")
            compare(child("statusLabel").text, "Подключено")
        }
    }
}
