# -*- coding: utf-8 -*-
'''A fake bluetoothd for the holster tests on the sandbox's system bus.

Loaded by python3-dbusmock ("python3 -m dbusmock --system --template <this file>"). It keeps the
stock bluez5 template (adapters, devices, agent manager, pairing, RemoveDevice, discovery flags)
and adds what the holster daemon needs of BlueZ:

- GATT: org.bluez.GattService1 and org.bluez.GattCharacteristic1 objects below a connected device
  (ReadValue, StartNotify/StopNotify, "Value" changes announced while notifying), created on
  Connect, "ServicesResolved" set once they exist, removed again on disconnection;
- adverts: names that appear as Device1 objects (new, or a changed "Name") while discovering;
- counted failures: the next N calls of Powered (Set), RemoveDevice, Connect, ReadValue,
  StartDiscovery, SetDiscoveryFilter, RequestDefaultAgent answer a chosen D-Bus error.

Everything is driven through org.bluez.Mock on "/" (see sim/bluez/fake_bluez.h).
'''

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The stock template's org.bluez.Mock methods (AddAdapter, AddDevice, PairDevice, ...) are found
# by the loader in this module's namespace.
from dbusmock.templates.bluez5 import (  # noqa: F401 pylint: disable=unused-import
    AddAdapter, RemoveAdapter, RemoveAdapterWithDevices, AddDevice, PairDevice, BlockDevice,
    ConnectDevice, DisconnectDevice)

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

# what -> [count, error name, message]
FAILURES = {}
# adapter path -> list of (address, name) advertised while discovering
ADVERTS = {}
# device path -> list of (service uuid, [(char uuid, bytes)])
LAYOUTS = {}
# device path -> delay in ms between Connect and ServicesResolved
RESOLVE_DELAY = {}
# calls that failed or succeeded, in order: "Member path"
CALLS = []


def _fail(what):
    entry = FAILURES.get(what)
    if entry and entry[0] > 0:
        entry[0] -= 1
        raise dbus.exceptions.DBusException(entry[2], name=entry[1])


def _changed(obj, iface, props):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s')])


_stock_set = mockobject.DBusMockObject.Set


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def _set(self, interface_name, property_name, value, *args, **kwargs):
    CALLS.append(f'Set {self.path} {property_name}')
    if interface_name == ADAPTER_IFACE and property_name == 'Powered':
        _fail('Powered')
    _stock_set(self, interface_name, property_name, value, *args, **kwargs)


mockobject.DBusMockObject.Set = _set


@dbus.service.method(bluez5.AGENT_MANAGER_IFACE, in_signature='o', out_signature='')
def RequestDefaultAgent(manager, agent_path):
    CALLS.append(f'RequestDefaultAgent {agent_path}')
    _fail('RequestDefaultAgent')
    bluez5.RequestDefaultAgent(manager, agent_path)


@dbus.service.method(bluez5.AGENT_MANAGER_IFACE, in_signature='os', out_signature='')
def RegisterAgent(manager, agent_path, capability):
    CALLS.append(f'RegisterAgent {agent_path} {capability}')
    bluez5.RegisterAgent(manager, agent_path, capability)


@dbus.service.method(bluez5.AGENT_MANAGER_IFACE, in_signature='o', out_signature='')
def UnregisterAgent(manager, agent_path):
    CALLS.append(f'UnregisterAgent {agent_path}')
    bluez5.UnregisterAgent(manager, agent_path)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    manager = mockobject.objects['/org/bluez']
    manager.AddMethods(bluez5.AGENT_MANAGER_IFACE, [
        ('RegisterAgent', 'os', '', RegisterAgent),
        ('RequestDefaultAgent', 'o', '', RequestDefaultAgent),
        ('UnregisterAgent', 'o', '', UnregisterAgent),
    ])


def _adapter_methods(adapter):
    adapter.AddMethods(ADAPTER_IFACE, [
        ('RemoveDevice', 'o', '', RemoveDevice),
        ('StartDiscovery', '', '', StartDiscovery),
        ('StopDiscovery', '', '', StopDiscovery),
        ('SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter),
    ])


def RemoveDevice(adapter, path):
    CALLS.append(f'RemoveDevice {path}')
    _fail('RemoveDevice')
    if path not in mockobject.objects:
        raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
    _remove_gatt(path)
    bluez5.RemoveDevice(adapter, path)


def SetDiscoveryFilter(adapter, discovery_filter):
    CALLS.append(f'SetDiscoveryFilter {adapter.path} ' +
                 ','.join(f'{k}={v}' for k, v in sorted(discovery_filter.items())))
    _fail('SetDiscoveryFilter')
    adapter.discovery_filter = dict(discovery_filter)


def _advertise(adapter_path):
    adapter = mockobject.objects.get(adapter_path)
    if adapter is None or not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    for address, name in ADVERTS.get(adapter_path, []):
        path = adapter_path + '/dev_' + address.replace(':', '_').upper()
        dev = mockobject.objects.get(path)
        if dev is None:
            AddDevice(mockobject.objects['/'], adapter_path.split('/')[-1], address, name)
            _device_methods(mockobject.objects[path])
        else:
            # A known device seen again: its signal strength changes, and its name when the
            # advert carries another one.
            changes = {'RSSI': dbus.Int16(-60, variant_level=1)}
            if dev.props[DEVICE_IFACE]['Name'] != name:
                dev.props[DEVICE_IFACE]['Name'] = dbus.String(name, variant_level=1)
                dev.props[DEVICE_IFACE]['Alias'] = dbus.String(name, variant_level=1)
                changes['Name'] = dbus.String(name, variant_level=1)
                changes['Alias'] = dbus.String(name, variant_level=1)
            dev.props[DEVICE_IFACE]['RSSI'] = dbus.Int16(-60, variant_level=1)
            _changed(dev, DEVICE_IFACE, changes)
    return False


def StartDiscovery(adapter):
    CALLS.append(f'StartDiscovery {adapter.path}')
    _fail('StartDiscovery')
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(True, variant_level=1)
    _changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
    # Adverts arrive a moment after the scan starts, as on the air.
    GLib.timeout_add(100, _advertise, adapter.path)


def StopDiscovery(adapter):
    CALLS.append(f'StopDiscovery {adapter.path}')
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False, variant_level=1)
    _changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


def _gatt_paths(device_path):
    return sorted(p for p in mockobject.objects if p.startswith(device_path + '/service'))


def _remove_gatt(device_path):
    manager = mockobject.objects['/']
    for p in reversed(_gatt_paths(device_path)):
        ifaces = list(mockobject.objects[p].props.keys())
        manager.RemoveObject(p)
        manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                           [dbus.ObjectPath(p), dbus.Array(ifaces, signature='s')])


def ReadValue(char, _options):
    CALLS.append(f'ReadValue {char.props[CHAR_IFACE]["UUID"]}')
    _fail('ReadValue')
    return dbus.Array(char.props[CHAR_IFACE]['Value'], signature='y')


def StartNotify(char):
    CALLS.append(f'StartNotify {char.props[CHAR_IFACE]["UUID"]}')
    char.props[CHAR_IFACE]['Notifying'] = dbus.Boolean(True, variant_level=1)
    _changed(char, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})


def StopNotify(char):
    CALLS.append(f'StopNotify {char.props[CHAR_IFACE]["UUID"]}')
    if not char.props[CHAR_IFACE]['Notifying']:
        raise dbus.exceptions.DBusException('No notify session started', name='org.bluez.Error.Failed')
    char.props[CHAR_IFACE]['Notifying'] = dbus.Boolean(False, variant_level=1)
    _changed(char, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})


def _resolve(device_path):
    dev = mockobject.objects.get(device_path)
    if dev is None or not dev.props[DEVICE_IFACE]['Connected']:
        return False
    manager = mockobject.objects['/']
    for i, (suuid, chars) in enumerate(LAYOUTS.get(device_path, [])):
        spath = f'{device_path}/service{i * 16 + 10:04x}'
        manager.AddObject(spath, SERVICE_IFACE, {
            'UUID': dbus.String(suuid, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
            'Device': dbus.ObjectPath(device_path, variant_level=1),
        }, [])
        manager.object_manager_emit_added(spath)
        for j, (cuuid, value) in enumerate(chars):
            cpath = f'{spath}/char{i * 16 + 11 + j:04x}'
            manager.AddObject(cpath, CHAR_IFACE, {
                'UUID': dbus.String(cuuid, variant_level=1),
                'Service': dbus.ObjectPath(spath, variant_level=1),
                'Value': dbus.Array(value, signature='y', variant_level=1),
                'Notifying': dbus.Boolean(False, variant_level=1),
                'Flags': dbus.Array(['read', 'notify'], signature='s', variant_level=1),
            }, [
                ('ReadValue', 'a{sv}', 'ay', ReadValue),
                ('StartNotify', '', '', StartNotify),
                ('StopNotify', '', '', StopNotify),
            ])
            manager.object_manager_emit_added(cpath)
    dev.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
    _changed(dev, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
    return False


def _set_connected(dev, connected):
    dev.connected = connected
    dev.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(connected, variant_level=1)
    changes = {'Connected': dbus.Boolean(connected, variant_level=1)}
    if not connected:
        _remove_gatt(dev.path)
        dev.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
        changes['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    _changed(dev, DEVICE_IFACE, changes)


def Connect(dev):
    CALLS.append(f'Connect {dev.path}')
    _fail('Connect')
    if dev.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    _set_connected(dev, True)
    GLib.timeout_add(RESOLVE_DELAY.get(dev.path, 50), _resolve, dev.path)


def Disconnect(dev):
    CALLS.append(f'Disconnect {dev.path}')
    if not dev.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    _set_connected(dev, False)


def _device_methods(dev):
    dev.AddMethods(DEVICE_IFACE, [
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
    ])


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddLeAdapter(self, device_name, address):
    '''An adapter with a chosen address, discovery calls counted and failing on demand.'''
    path = bluez5.AddAdapter(self, device_name, 'camera')
    adapter = mockobject.objects[path]
    adapter.props[ADAPTER_IFACE]['Address'] = dbus.String(address, variant_level=1)
    adapter.discovery_filter = {}
    _adapter_methods(adapter)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sssb', out_signature='s')
def AddSensor(self, adapter_name, address, name, paired):
    '''A device BlueZ knows, connectable, paired or not.'''
    path = bluez5.AddDevice(self, adapter_name, address, name)
    dev = mockobject.objects[path]
    _device_methods(dev)
    if paired:
        dev.props[DEVICE_IFACE]['Paired'] = dbus.Boolean(True, variant_level=1)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sa(sa(say))', out_signature='')
def SetLayout(_self, device_path, layout):
    '''The primary services and characteristics (uuid, value) the device shows once connected.'''
    LAYOUTS[str(device_path)] = [(str(s), [(str(c), bytes(v)) for c, v in chars]) for s, chars in layout]


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def SetResolveDelay(_self, device_path, ms):
    RESOLVE_DELAY[str(device_path)] = int(ms)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def Advertise(_self, adapter_name, address, name):
    '''A device advertising `name`: it appears (or its name changes) while the adapter discovers.'''
    adapter_path = '/org/bluez/' + adapter_name
    ADVERTS.setdefault(adapter_path, []).append((str(address), str(name)))
    GLib.idle_add(_advertise, adapter_path)


@dbus.service.method(MOCK_IFACE, in_signature='sus', out_signature='')
def Fail(_self, what, count, error_name):
    '''The next `count` calls of `what` answer `error_name`.'''
    FAILURES[str(what)] = [int(count), str(error_name), f'{what} failed (simulated)']


@dbus.service.method(MOCK_IFACE, in_signature='ssay', out_signature='')
def Notify(_self, device_path, char_uuid, value):
    '''The device sends a new value of a characteristic (announced only while notifying).'''
    for p in _gatt_paths(str(device_path)):
        obj = mockobject.objects[p]
        props = obj.props.get(CHAR_IFACE)
        if props is None or props['UUID'] != char_uuid:
            continue
        props['Value'] = dbus.Array(bytes(value), signature='y', variant_level=1)
        if props['Notifying']:
            _changed(obj, CHAR_IFACE, {'Value': dbus.Array(bytes(value), signature='y', variant_level=1)})
        return
    raise dbus.exceptions.DBusException(f'no characteristic {char_uuid}', name=MOCK_IFACE + '.NoSuchCharacteristic')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def StartForeignNotify(_self, device_path, char_uuid):
    '''Another client of BlueZ starts notifications of a characteristic: "Notifying" turns true.'''
    for p in _gatt_paths(str(device_path)):
        obj = mockobject.objects[p]
        props = obj.props.get(CHAR_IFACE)
        if props is not None and props['UUID'] == char_uuid:
            props['Notifying'] = dbus.Boolean(True, variant_level=1)
            _changed(obj, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})
            return
    raise dbus.exceptions.DBusException(f'no characteristic {char_uuid}', name=MOCK_IFACE + '.NoSuchCharacteristic')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropConnection(_self, device_path):
    '''The device goes out of range: "Connected" turns false.'''
    dev = mockobject.objects[str(device_path)]
    _set_connected(dev, False)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Calls(_self):
    '''The calls the fake served (or refused), in order, as "Member argument...".'''
    return dbus.Array(CALLS, signature='s')
