/* Resource ids of QuillChannelEditor.exe. Read by the resource compiler too: #define only. */
#ifndef QM_EDITOR_WIN_EDITOR_RESOURCES_H
#define QM_EDITOR_WIN_EDITOR_RESOURCES_H

#define QM_IDD_EDITOR 100 /* the "Quill Channel Mappings Editor" DIALOGEX */

#endif
