using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Varnholt.Interop
{
    /// <summary>
    /// An instance of the library. Its release stops the worker and then
    /// closes the instance (Varnholt_Stop, Varnholt_Close), so a handle that
    /// is never disposed is still closed by its finalizer. It keeps every
    /// callback registered on it alive until then: the library may call a
    /// callback up to the end of Close, and a collected delegate would be a
    /// jump into freed code.
    /// </summary>
    public sealed class VarnholtHandle : SafeHandle
    {
        readonly List<HostCallback> callbacks = new List<HostCallback>();

        /// <summary>An invalid handle, which Varnholt_Create fills.</summary>
        public VarnholtHandle() : base(IntPtr.Zero, true)
        {
        }

        /// <summary>True for the null handle.</summary>
        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        // An event that is being delivered when the callback is replaced
        // still runs the earlier delegate, so none is let go before Close.
        internal void Keep(HostCallback callback)
        {
            lock (callbacks)
                callbacks.Add(callback);
        }

        /// <summary>Stops the worker and closes the instance.</summary>
        protected override bool ReleaseHandle()
        {
            // Stop first: Close then returns once the worker has taken the
            // stop, instead of waiting 5 s and forcing it to end.
            NativeMethods.StopAndClose(handle);
            lock (callbacks)
                callbacks.Clear();
            return true;
        }
    }
}
