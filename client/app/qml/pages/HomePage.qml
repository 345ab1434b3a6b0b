import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../components"

// The home screen: the active subscription's server list beside the connect panel; on a phone
// the compact panel above the list, each half the height.
Item {
    id: page
    objectName: "homePage"
    property string formFactor: "desktop"
    signal addSubscription()
    property QtObject panel: services.panel
    readonly property bool phone: formFactor === "phone"

    Component.onCompleted: if (panel) panel.screenShown = true
    Component.onDestruction: if (panel) panel.screenShown = false

    // The server list's place.
    Item {
        id: serverList
        objectName: "serverListArea"
        x: 0
        y: page.phone ? page.height / 2 : 0
        width: page.phone ? page.width : page.width - 361
        height: page.phone ? page.height / 2 : page.height
        ServerList {
            anchors.fill: parent
            onAddSubscription: page.addSubscription()
        }
    }
    Rectangle {
        visible: !page.phone
        x: serverList.width; width: 1; height: page.height
        color: Brand.divider
    }
    Flickable {
        id: panelArea
        x: page.phone ? 0 : page.width - 360
        width: page.phone ? page.width : 360
        height: page.phone ? page.height / 2 : page.height
        contentHeight: Math.max(height, connectPanel.implicitHeight + 32)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ConnectPanel {
            id: connectPanel
            objectName: "connectPanel"
            panel: page.panel
            compact: page.phone
            width: panelArea.width - 32
            x: 16
            y: Math.max(16, (panelArea.contentHeight - implicitHeight) / 2)
            onShowMessage: (text) => toast.show(text)
            onShowError: (text) => errorDialog.show(text)
        }
    }

    Toast { id: toast; objectName: "toast" }

    Dialog {
        id: errorDialog
        objectName: "errorDialog"
        property string error: ""
        function show(text) { error = text; open() }
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, parent ? parent.width - 32 : 480)
        modal: true
        title: Brand.tr("connectionError")
        contentItem: ScrollView {
            implicitHeight: Math.min(240, errorText.implicitHeight)
            TextArea {
                id: errorText
                objectName: "errorText"
                text: errorDialog.error
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: Brand.fontFamily
                background: null
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "copyButton"
                text: Brand.tr("copy")
                flat: true
                onClicked: page.panel.copyToClipboard(errorDialog.error)
            }
            Button {
                objectName: "okButton"
                text: Brand.tr("ok")
                flat: true
                onClicked: errorDialog.close()
            }
        }
    }
}
