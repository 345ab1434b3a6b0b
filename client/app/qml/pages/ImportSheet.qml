import QtQuick
import QtQuick.Controls
import "../components"

// The import sheet: a subscription URL, share links or a file.
BottomSheet {
    id: sheet
    objectName: "importSheet"
    contentItem: Item { implicitHeight: 240 }
}
