using System;
using System.Runtime.InteropServices;

namespace Ostrel
{
    // The C interface (ostrel_c.h) as it is, and nothing more. Every function is __cdecl on
    // Windows, exported by its plain name; every text is zero-terminated UTF-16 (ostrel_char:
    // wchar_t on Windows, 16-bit units elsewhere), which LPWStr marshals on every runtime.
    // "ostrel" is ostrel.dll on Windows and libostrel.so on the model.
    internal static class Native
    {
        private const string Library = "ostrel";

        internal const int Ok = 0;
        internal const int BufferTooSmall = 1;

        // The callbacks' signatures. The instances the library calls are static (CallbackTarget,
        // Library), so they live as long as the program does.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TextCallback(IntPtr context, IntPtr text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void SpeakerTypeCallback(IntPtr context, IntPtr regPath, int newFormFactor);

        // ostrel_callbacks: size_t size, void* context, then three function pointers.
        [StructLayout(LayoutKind.Sequential)]
        internal struct Callbacks
        {
            internal UIntPtr Size;
            internal IntPtr Context;
            internal IntPtr DefaultDeviceChanged;
            internal IntPtr SpeakerTypeChangedInRegistry;
            internal IntPtr DeviceAdded;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int ostrel_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ostrel_set_trace_listener(IntPtr listener, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern SupportHandle ostrel_support_create();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_support_is_vendor_id(
            SupportHandle support,
            [MarshalAs(UnmanagedType.LPWStr)] string apoRegPath,
            [MarshalAs(UnmanagedType.LPWStr)] string vendorId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_support_get_endpoint_guid_from_apo_endpoint(
            SupportHandle support,
            [MarshalAs(UnmanagedType.LPWStr)] string apoRegPath,
            [Out, MarshalAs(UnmanagedType.LPArray)] char[] buffer,
            ref UIntPtr chars);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_support_get_endpoint_form_factor(
            SupportHandle support, [MarshalAs(UnmanagedType.LPWStr)] string deviceId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ostrel_support_release(IntPtr support);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern NotifyHandle ostrel_notify_create(
            ref Callbacks callbacks,
            [MarshalAs(UnmanagedType.LPWStr)] string registryPath,
            int registerForDeviceNotifications,
            int monitorEpSettings);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_notify_registry_path(
            NotifyHandle notify, [Out, MarshalAs(UnmanagedType.LPArray)] char[] buffer, ref UIntPtr chars);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ostrel_notify_shutdown_notifications(NotifyHandle notify);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ostrel_notify_release(IntPtr notify);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_notify_get_endpoint_form_factor(
            NotifyHandle notify, [MarshalAs(UnmanagedType.LPWStr)] string apoRegPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int ostrel_notify_get_default_endpoint_form_factor(NotifyHandle notify);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode, ExactSpelling = true)]
        internal static extern int ostrel_notify_is_default_endpoint(
            NotifyHandle notify, [MarshalAs(UnmanagedType.LPWStr)] string deviceId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void ostrel_notify_setup_config_files(NotifyHandle notify);
    }
}
