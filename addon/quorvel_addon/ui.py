"""The add-on's face in the host: its settings on each object, the panel, the
three operators and the preferences (where the report goes)."""

import os

import bpy
from bpy.props import IntProperty, PointerProperty, StringProperty

from . import jobs
from .quorvel import record


def _addon_name():
    return __package__


def report_folder(context):
    """The folder of the report's log: the preferences' choice, else quorvel/ in the
    host's configuration folder, which outlives the session."""
    prefs = context.preferences.addons[_addon_name()].preferences
    chosen = bpy.path.abspath(prefs.report_folder) if prefs.report_folder else ""
    return chosen or bpy.utils.user_resource("CONFIG", path="quorvel")  # keyword-only from 3.0


def _main_poll(settings, obj):
    return obj.type == "MESH" and obj != settings.id_data


class QuorvelSettings(bpy.types.PropertyGroup):
    k_default = 4
    main: PointerProperty(name="Main object", type=bpy.types.Object, poll=_main_poll,
                          description="The mesh whose shape keys this one follows (the body)")
    k: IntProperty(name="K", default=k_default, min=record.K_MIN, max=record.K_MAX,
                   description="Main vertices that move each vertex of this mesh")


class QuorvelPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    report_folder: StringProperty(
        name="Report folder", subtype="DIR_PATH", default="",
        description="Where the library's report of the last job is written "
                    "(empty: quorvel/ in the host's configuration folder)")

    def draw(self, context):
        self.layout.prop(self, "report_folder")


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
        try:
            said = jobs.run(self.which, main, guest, k, report_folder(context))
        except jobs.JobError as e:
            self.report({"ERROR"}, str(e))
            return {"CANCELLED"}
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
        layout.operator(OBJECT_OT_quorvel_bind.bl_idname)
        main = settings.main
        active = main.active_shape_key if main is not None and main.type == "MESH" else None
        row = layout.row()
        row.operator(OBJECT_OT_quorvel_transfer_key.bl_idname,
                     text="Transfer shape key" + (" %r" % active.name if active is not None else ""))
        layout.operator(OBJECT_OT_quorvel_transfer_all.bl_idname)
        layout.label(text="Report: " + os.path.join(report_folder(context), jobs.REPORT_NAME))


CLASSES = (QuorvelSettings, QuorvelPreferences, OBJECT_OT_quorvel_bind, OBJECT_OT_quorvel_transfer_key,
           OBJECT_OT_quorvel_transfer_all, OBJECT_PT_quorvel)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Object.quorvel = PointerProperty(type=QuorvelSettings)


def unregister():
    del bpy.types.Object.quorvel
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
