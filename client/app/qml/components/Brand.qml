pragma Singleton
import QtQuick

// The brand's colours, gradient, font and the current theme. Every colour that changes with
// the theme animates over 200 ms, so a theme switch re-colours every screen smoothly.
QtObject {
    id: brand

    // The font is installed with the application's dependencies and set explicitly, so that
    // layout does not depend on whichever fallback font a desktop has.
    readonly property string fontFamily: "Inter"

    readonly property string themeMode: services && services.theme ? services.theme.themeMode : "light"
    readonly property bool dark: themeMode === "dark" || (themeMode === "system" && services && services.systemDark)

    readonly property color gradientTop: "#00C6FB"
    readonly property color gradientBottom: "#005BEA"
    readonly property color secondaryText: "#B6B6B6"
    readonly property color errorColor: dark ? "#F2B8B5" : "#B3261E"

    property color background: dark ? "#0F1419" : "#F8F9FA"
    property color primary: dark ? "#00C6FB" : "#005BEA"
    property color text: dark ? "#E7EAEE" : "#1A1C1E"
    property color surface: dark ? "#1B222B" : "#FFFFFF"
    property color divider: dark ? "#2A323C" : "#E1E4E8"

    readonly property int themeAnimationMs: 200
    Behavior on background { ColorAnimation { duration: brand.themeAnimationMs } }
    Behavior on primary { ColorAnimation { duration: brand.themeAnimationMs } }
    Behavior on text { ColorAnimation { duration: brand.themeAnimationMs } }
    Behavior on surface { ColorAnimation { duration: brand.themeAnimationMs } }
    Behavior on divider { ColorAnimation { duration: brand.themeAnimationMs } }

    function icon(name) { return "qrc:/icons/" + name + ".svg" }
    // Reads `language` first so that every binding that shows a text follows a language change.
    function tr(key) {
        if (!services || !services.l10n) return key
        const language = services.l10n.language
        return services.l10n.text(key)
    }
}
