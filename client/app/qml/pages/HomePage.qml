import QtQuick
import "../components"

// The home screen: the active subscription's server list beside the connect panel.
Item {
    id: page
    objectName: "homePage"
    property string formFactor: "desktop"
}
