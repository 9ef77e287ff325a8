// The library's C interface as C#: the two records, the callback, the
// result and event codes, and the eight exports. The records' layouts are
// the header's; the layout test compares every offset with a C compiler's.
using System;
using System.Runtime.InteropServices;

namespace Varnholt.Interop
{
    /// <summary>Result codes of the exported functions (VARNHOLT_OK, VARNHOLT_ERROR_*).</summary>
    public enum ResultCode
    {
        /// <summary>Done.</summary>
        Ok = 0,
        /// <summary>Null handle or argument; creation or start failed.</summary>
        ErrorArgument = -1,
        /// <summary>Ten commands already wait for the worker.</summary>
        ErrorQueueFull = -2,
        /// <summary>VarnholtReplyACK: the send failed.</summary>
        ErrorSend = -4,
        /// <summary>Creation could not make its queue or thread object.</summary>
        ErrorResources = -5,
    }

    /// <summary>Event codes passed to the host callback.</summary>
    public enum EventCode
    {
        /// <summary>Data: a DeviceReport, valid only until the callback returns.</summary>
        DeviceFound = 1,
        /// <summary>Data: the instance, the same value as the handle. The worker's last event.</summary>
        WorkerStopped = 4,
        /// <summary>Data: null. A discovery request could not be sent.</summary>
        SendFailed = 5,
    }

    /// <summary>
    /// Called on the library's worker thread. stdcall on 32-bit Windows, the
    /// platform's default elsewhere, as the header's VARNHOLT_CALL. It must
    /// not call Varnholt_Stop or Varnholt_Close for its own instance, and
    /// must let no exception escape: the library's thread cannot take one.
    /// </summary>
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void HostCallback(UIntPtr userValue, int eventCode, IntPtr eventData);

    /// <summary>Creation parameters, 12 bytes: only the local UDP port (host byte order) is used.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct CreateParams
    {
        /// <summary>Unused; 0.</summary>
        public uint Unused0;
        /// <summary>The local UDP port of the instance's sockets.</summary>
        public ushort LocalPort;
        /// <summary>Unused; 0.</summary>
        public ushort Unused6;
        /// <summary>Unused; 0.</summary>
        public uint Unused8;
    }

    /// <summary>
    /// One device as its reply described it, 128 bytes. The texts are byte
    /// arrays, not strings: each ends with a NUL within its width, and the
    /// library passes the bytes on with no character set applied.
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct DeviceReport
    {
        /// <summary>The record's size in bytes.</summary>
        public const int Size = 128;

        /// <summary>At most 40 characters.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 44)] public byte[] Name;
        /// <summary>Octets in the order the address is written; all zero when the reply had none.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] Mac;
        /// <summary>The address the device states, dotted decimal.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 20)] public byte[] IpText;
        /// <summary>At most 40 characters.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 44)] public byte[] GroupText9;
        /// <summary>Never 0.</summary>
        public ushort GroupValue6;
        /// <summary>Group value 7.</summary>
        public ushort GroupValue7;
        /// <summary>At most 5 characters.</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] GroupText8;
        /// <summary>Group value 16.</summary>
        public uint GroupValue16;
    }

    /// <summary>
    /// The eight exports, for the platform this process runs on: the Linux
    /// library's plain names, or the decorated stdcall names of the 32-bit
    /// Windows DLL. Calls taking a VarnholtHandle hold it for their
    /// duration, so a concurrent Dispose cannot free the instance under them.
    /// </summary>
    public static class NativeMethods
    {
        static readonly INativeLibrary library = Choose();

        static INativeLibrary Choose()
        {
            VarnholtLibrary.Load();
            if (Environment.OSVersion.Platform != PlatformID.Win32NT)
                return new LinuxNativeMethods();
            return IntPtr.Size == 4 ? new Win32NativeMethods() : null;
        }

        /// <summary>Whether the Windows DLL is used (else the Linux library).</summary>
        public static bool UsesWindowsLibrary
        {
            get { return Library is Win32NativeMethods; }
        }

        internal static INativeLibrary Library
        {
            get
            {
                if (library == null)
                    throw new PlatformNotSupportedException(
                        "VarnholtDll.dll is a 32-bit DLL and this process is 64-bit: " +
                        "build or run the program for x86 (32-bit)");
                return library;
            }
        }

        /// <summary>
        /// On success the handle is valid; on failure it is invalid and nothing
        /// of the instance is left. On Windows this also starts Windows Sockets
        /// for the instance (and its release cleans it up), which the library
        /// leaves to its host.
        /// </summary>
        public static ResultCode Varnholt_Create(out VarnholtHandle handle, ref CreateParams parameters)
        {
            var result = (ResultCode)Library.Create(out handle, ref parameters);
            if (!handle.IsInvalid)
                handle.Opened();
            return result;
        }

        /// <summary>
        /// Stops the worker and frees the instance: Varnholt_Stop, then
        /// Varnholt_Close, which waits for the worker to take the stop. This
        /// is the handle's release, so it is done by disposing the handle (as
        /// here) or, for a handle never disposed, by its finalizer. Not from
        /// the callback. ErrorArgument for a handle that is invalid or closed.
        /// </summary>
        public static ResultCode Varnholt_Close(VarnholtHandle handle)
        {
            if (handle == null || handle.IsInvalid || handle.IsClosed)
                return ResultCode.ErrorArgument;
            handle.Dispose();
            return ResultCode.Ok;
        }

        /// <summary>The handle keeps the callback alive until it is closed.</summary>
        public static ResultCode Varnholt_SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback)
        {
            if (handle != null && callback != null)
                handle.Keep(callback);
            return (ResultCode)Library.SetCallback(handle, userValue, callback);
        }

        /// <summary>Starts the worker thread.</summary>
        public static ResultCode Varnholt_Start(VarnholtHandle handle)
        {
            return (ResultCode)Library.Start(handle);
        }

        /// <summary>Asks the worker to stop; it reports WorkerStopped as its last event.</summary>
        public static ResultCode Varnholt_Stop(VarnholtHandle handle)
        {
            return (ResultCode)Library.Stop(handle);
        }

        /// <summary>Queues a discovery of every device; the reports follow as DeviceFound events.</summary>
        public static ResultCode Varnholt_Discovery(VarnholtHandle handle)
        {
            return (ResultCode)Library.Discovery(handle);
        }

        /// <summary>macText: 12 upper-case hexadecimal digits without separators.</summary>
        public static ResultCode Varnholt_DiscoveryByMAC(VarnholtHandle handle, string macText)
        {
            return (ResultCode)Library.DiscoveryByMAC(handle, macText);
        }

        /// <summary>
        /// socket: a UDP socket (a SOCKET on Windows, a descriptor on Linux);
        /// address: a 16-byte struct sockaddr_in. Hosts never need this: the
        /// library acknowledges every report itself.
        /// </summary>
        public static ResultCode VarnholtReplyACK(VarnholtHandle handle, IntPtr socket, byte[] address)
        {
            if (address != null && address.Length < 16)
                throw new ArgumentException("a socket address of 16 bytes is needed", "address");
            return (ResultCode)Library.ReplyACK(handle, socket, address);
        }

        // For the handle's release, which has only the raw value.
        internal static void StopAndClose(IntPtr handle)
        {
            Library.StopRaw(handle);
            Library.Close(ref handle);
        }
    }

    // The exports of one platform's library. Only the chosen class's methods
    // are ever called, so the other library is never looked for.
    internal interface INativeLibrary
    {
        int Create(out VarnholtHandle handle, ref CreateParams parameters);
        int Close(ref IntPtr handle); // the raw value: only the handle's release calls it
        int SetCallback(VarnholtHandle handle, UIntPtr userValue, HostCallback callback);
        int Start(VarnholtHandle handle);
        int Stop(VarnholtHandle handle);
        int StopRaw(IntPtr handle);
        int Discovery(VarnholtHandle handle);
        int DiscoveryByMAC(VarnholtHandle handle, string macText);
        int ReplyACK(VarnholtHandle handle, IntPtr socket, byte[] address);
    }
}
