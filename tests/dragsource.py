# A drag source for the desktop tests: one window whose button, dragged,
# offers the file address given as its argument as a file manager offers
# it (text/uri-list).  Prints "ready" once shown.
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
uri = sys.argv[1]
w = Gtk.Window(title='dragsrc')
w.set_default_size(200, 100)
w.move(0, 0)
b = Gtk.Button(label='drag me')
b.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
b.drag_source_add_uri_targets()
b.connect('drag-data-get', lambda wid, ctx, data, info, t: data.set_uris([uri]))
w.add(b)
w.connect('destroy', Gtk.main_quit)
w.show_all()
print('ready', flush=True)
Gtk.main()
