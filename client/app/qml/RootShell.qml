import QtQuick
import QtQuick.Controls
import "components"
import "pages"

// The navigation shell: the selected destination (Home at start) shown through AppScaffold,
// and the add-subscription action that opens the import sheet.
Item {
    id: shell
    objectName: "rootShell"
    property int selectedIndex: 0

    // Destinations in order: icon names (outlined, filled), the label's text key, the page.
    readonly property var destinations: [
        { key: "home", icon: "shield", selectedIcon: "shield_filled", label: "productName" },
        { key: "settings", icon: "settings", selectedIcon: "settings_filled", label: "settings" }
    ]

    function select(index) {
        if (index >= 0 && index < destinations.length) selectedIndex = index
    }
    function addSubscription() {
        importSheet.open()
    }

    AppScaffold {
        id: scaffold
        anchors.fill: parent
        destinations: shell.destinations
        selectedIndex: shell.selectedIndex
        title: Brand.tr(shell.destinations[shell.selectedIndex].label)
        onSelect: (index) => shell.select(index)
        onAddSubscription: shell.addSubscription()
        page: shell.selectedIndex === 0 ? homePage : settingsPage
    }

    Component { id: homePage; HomePage { formFactor: scaffold.formFactor; onAddSubscription: shell.addSubscription() } }
    Component { id: settingsPage; SettingsPage { formFactor: scaffold.formFactor } }

    ImportSheet { id: importSheet }
}
