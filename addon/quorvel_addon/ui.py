"""The add-on's face in the host: its settings on each object, the panel, the
three operators and Remove binding, and the preferences (whether and where
the report goes, where the binding record lives)."""

import os

import bpy
from bpy.props import BoolProperty, EnumProperty, IntProperty, PointerProperty, StringProperty

from . import jobs, storage
from .quorvel import record


def _addon_name():
    return __package__


def _prefs(context):
    return context.preferences.addons[_addon_name()].preferences


def report_folder(context):
    """The folder of the report's log: the preferences' choice, else quorvel/ in the
    host's configuration folder, which outlives the session."""
    prefs = _prefs(context)
    chosen = bpy.path.abspath(prefs.report_folder) if prefs.report_folder else ""
    return chosen or bpy.utils.user_resource("CONFIG", path="quorvel")  # keyword-only from 3.0


def report_target(context):
    """The folder of the last press's report, or None: no report (the library's discarded)."""
    return report_folder(context) if _prefs(context).report == "FILE" else None


def _main_poll(settings, obj):
    return obj.type == "MESH" and obj != settings.id_data


class QuorvelSettings(bpy.types.PropertyGroup):
    k_default = 4
    main: PointerProperty(name="Main object", type=bpy.types.Object, poll=_main_poll,
                          description="The mesh whose shape keys this one follows (the body)")
    k: IntProperty(name="K", default=k_default, min=record.K_MIN, max=record.K_MAX,
                   description="Main vertices that move each vertex of this mesh")
    space: EnumProperty(
        name="Space", default="WORLD",
        items=[("WORLD", "World", "Bind as the scene shows the two objects, their transforms included"),
               ("MESH", "Mesh", "Bind the two meshes' own coordinates, their object transforms left out")],
        description="Where the nearest main vertices are sought")


class QuorvelPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    report: EnumProperty(
        name="Report", default="NONE",
        items=[("NONE", "None", "The library's report of a press is discarded"),
               ("FILE", "Last press in a file", "The library's report of the last press is written to "
                                                 "quorvel-report.log in the report folder, replacing the one before")],
        description="What becomes of the library's report of every step (a line per influence)")
    report_folder: StringProperty(
        name="Report folder", subtype="DIR_PATH", default="",
        description="Where the library's report of the last job is written "
                    "(empty: quorvel/ in the host's configuration folder)")
    record_in_file: BoolProperty(
        name="Keep the binding in saved files", default=False,
        description="Save the binding record with the file (large: about a kilobyte per guest vertex at K = 8); "
                    "otherwise it stays out of the file and is made again when next needed")
    drop_record: BoolProperty(
        name="Drop the binding after every press", default=False,
        description="Free the binding record when a button is done, for scenes short of memory; every press "
                    "then makes it anew")

    def draw(self, context):
        layout = self.layout
        layout.prop(self, "report")
        row = layout.row()
        row.enabled = self.report == "FILE"
        row.prop(self, "report_folder")
        layout.prop(self, "record_in_file")
        layout.prop(self, "drop_record")


class _Job:
    bl_options = {"REGISTER", "UNDO"}
    which = None

    @classmethod
    def poll(cls, context):
        return True  # everything is checked in execute(), which says what is wrong

    def execute(self, context):
        guest = context.object
        if guest is None:
            self.report({"ERROR"}, "no active object: select the guest mesh")
            return {"CANCELLED"}
        # The settings only once they exist: reading guest.quorvel would make them, and a
        # refusal changes nothing.  (From 5.0 on, guest.get() no longer sees them.)
        settings = guest.quorvel if guest.type == "MESH" and guest.is_property_set("quorvel") else None
        main = settings.main if settings is not None else None
        k = settings.k if settings is not None else QuorvelSettings.k_default
        world = settings.space == "WORLD" if settings is not None else True
        # The record kept aside since the last press goes back where the library reads it; when
        # the press is done (or refused) it is kept aside again, before the host copies the
        # objects into its undo step.
        pair = [ob for ob in (main, guest) if isinstance(ob, bpy.types.Object)]
        storage.put_back(pair)
        done = False
        try:
            said = jobs.run(self.which, main, guest, k, report_target(context), world=world)
            done = True
        except jobs.JobError as e:
            self.report({"ERROR"}, str(e))
            return {"CANCELLED"}
        finally:
            storage.after_press(pair, done and _prefs(context).drop_record)
        self.report({"INFO"}, said)
        for window in context.window_manager.windows:
            for area in window.screen.areas:
                area.tag_redraw()
        return {"FINISHED"}


class OBJECT_OT_quorvel_bind(_Job, bpy.types.Operator):
    """Bind this mesh to the main object: each vertex to its K nearest main vertices"""
    bl_idname = "object.quorvel_bind"
    bl_label = "Bind"
    which = "bind"


class OBJECT_OT_quorvel_transfer_key(_Job, bpy.types.Operator):
    """Rebuild this mesh's shape key of the name of the main object's active shape key"""
    bl_idname = "object.quorvel_transfer_key"
    bl_label = "Transfer shape key"
    which = "active"


class OBJECT_OT_quorvel_transfer_all(_Job, bpy.types.Operator):
    """Bind once, then rebuild a shape key of this mesh for every shape key of the main object"""
    bl_idname = "object.quorvel_transfer_all"
    bl_label = "Transfer all shape keys"
    which = "all"


class OBJECT_OT_quorvel_remove_binding(bpy.types.Operator):
    """Free the binding record of this mesh and its main object now (it is made again when next needed)"""
    bl_idname = "object.quorvel_remove_binding"
    bl_label = "Remove binding"
    bl_options = {"REGISTER", "UNDO"}

    def execute(self, context):
        guest = context.object
        if guest is None or guest.type != "MESH":
            self.report({"ERROR"}, "no mesh object active: select the guest mesh")
            return {"CANCELLED"}
        settings = guest.quorvel if guest.is_property_set("quorvel") else None
        main = settings.main if settings is not None else None
        names = " and ".join(repr(ob.name) for ob in (guest, main) if ob is not None)
        if storage.remove([guest, main]):
            self.report({"INFO"}, "binding record of %s removed" % names)
        else:
            self.report({"INFO"}, "%s hold no binding record" % names)
        return {"FINISHED"}


class OBJECT_PT_quorvel(bpy.types.Panel):
    bl_label = "quorvel"
    bl_space_type = "PROPERTIES"
    bl_region_type = "WINDOW"
    bl_context = "object"

    @classmethod
    def poll(cls, context):
        return context.object is not None and context.object.type == "MESH"

    def draw(self, context):
        layout = self.layout
        settings = context.object.quorvel
        layout.prop(settings, "main")
        layout.prop(settings, "k")
        layout.row().prop(settings, "space", expand=True)
        layout.operator(OBJECT_OT_quorvel_bind.bl_idname)
        main = settings.main
        active = main.active_shape_key if main is not None and main.type == "MESH" else None
        row = layout.row()
        row.operator(OBJECT_OT_quorvel_transfer_key.bl_idname,
                     text="Transfer shape key" + (" %r" % active.name if active is not None else ""))
        layout.operator(OBJECT_OT_quorvel_transfer_all.bl_idname)
        layout.operator(OBJECT_OT_quorvel_remove_binding.bl_idname)
        folder = report_target(context)
        layout.label(text="Report: " + (os.path.join(folder, jobs.REPORT_NAME) if folder else "none"))


CLASSES = (QuorvelSettings, QuorvelPreferences, OBJECT_OT_quorvel_bind, OBJECT_OT_quorvel_transfer_key,
           OBJECT_OT_quorvel_transfer_all, OBJECT_OT_quorvel_remove_binding, OBJECT_PT_quorvel)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Object.quorvel = PointerProperty(type=QuorvelSettings)
    storage.register()


def unregister():
    storage.unregister()
    del bpy.types.Object.quorvel
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
