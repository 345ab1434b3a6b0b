import QtQuick
import "../components"

// The home screen: the active subscription's server list beside the connect panel.
Item {
    id: page
    objectName: "homePage"
    property string formFactor: "desktop"
    signal addSubscription()

    ServerList {
        anchors.fill: parent
        onAddSubscription: page.addSubscription()
    }
}
